// The simulator's frame code against the byte vectors the library's own
// tests use, so that both ends of the wire agree byte for byte.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/faults.h"
#include "sim/wire_format.h"
#include "sim_support.h"
#include "wire_oracle.h"

namespace qx318::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// One request case: the address, command and payload that go in, and the exact frame that must
// come out. In these vectors the frame is seven bytes longer than the payload: no data gives 7
// bytes, three data bytes give 10.
struct RequestVector {
  uint8_t address;
  uint8_t command;
  Bytes data;
  Bytes wire;
};

// Stable test names: gtest would otherwise print the case's bytes.
void PrintTo(const RequestVector &v, std::ostream *os) {
  *os << "address " << int{v.address} << " command " << int{v.command};
}

// The bytes of a request frame as the library's encoder, which the
// simulator's parser shares its codec with, writes them.
Bytes LibraryRequest(uint8_t address, uint8_t command, const Bytes &data) {
  // The payload size is narrowed to 32 bits once and used both for the buffer size and for the
  // encoder's count.
  const auto count = static_cast<uint32_t>(data.size());
  Bytes out(count + kRequestOverhead);
  // A false return from the encoder yields an empty vector, which can equal no case's wire, so the
  // comparison fails visibly instead of the test reading a half-written buffer.
  if (!EncodeRequestFrame(address, command, data.data(), count, out.data())) return {};
  return out;
}

// Value-parameterised, so each RequestVector listed below runs as its own case.
class RequestVectors : public ::testing::TestWithParam<RequestVector> {};

// Checks both directions on one vector: encoding must give the wire bytes, and feeding those bytes
// to the parser must give back the address, command and data.
TEST_P(RequestVectors, EncodeAndParseAgreeWithTheLibrarysFrames) {
  const RequestVector &v = GetParam();
  EXPECT_EQ(LibraryRequest(v.address, v.command, v.data), v.wire);

  RequestParser parser;
  // Every byte gets the same timestamp, so no inter-byte gap can elapse and abandon the frame
  // part-way.
  const auto now = Clock::now();
  RequestParser::Result last;
  // Only the last byte's result is kept, so the frame must be complete exactly at its final byte.
  for (const uint8_t b : v.wire) last = parser.Feed(b, now);
  ASSERT_EQ(last.outcome, RequestParser::Outcome::kRequest);
  EXPECT_EQ(last.request.address, v.address);
  EXPECT_EQ(last.request.command, v.command);
  EXPECT_EQ(last.request.data, v.data);
}

// Every frame starts with a byte below 0x80, and every later byte has the top bit set; the parser
// tests below depend on that split.
INSTANTIATE_TEST_SUITE_P(
    Frames, RequestVectors,
    ::testing::Values(
        RequestVector{1, 1, {}, {0x01, 0x80, 0x80, 0x81, 0xC1, 0x81, 0x83}},
        RequestVector{3, 2, {0x05}, {0x03, 0x81, 0x80, 0x82, 0x85, 0xC1, 0xC7, 0x81}},
        RequestVector{0, 4, {0x55}, {0x00, 0x81, 0x80, 0x84, 0xD5, 0xC2, 0xFF, 0x83}},
        RequestVector{
            1, 3, {0x05, 0x2C, 0x02}, {0x01, 0x83, 0x80, 0x83, 0x85, 0xAC, 0x82, 0x8D, 0x89, 0x81}},
        RequestVector{1, 10, {}, {0x01, 0x80, 0x80, 0x8A, 0x80, 0x8F, 0x80}},
        RequestVector{1, 12, {0x55}, {0x01, 0x81, 0x80, 0x8C, 0xD5, 0xC5, 0xFF, 0x80}}));

// The second argument becomes the first wire byte: 0 here, and 1 in the image test, where wire[0]
// is 0x01.
TEST(AnswerEncoding, MatchesTheLibrarysAnswerVectors) {
  EXPECT_EQ(EncodeAnswer(FrameAnswer({0x55}), 0),
            (Bytes{0x00, 0x81, 0x80, 0xD5, 0xC0, 0xFF, 0x80}));
  EXPECT_EQ(EncodeAnswer(FrameAnswer({}), 0), (Bytes{0x00, 0x80, 0x80, 0x80, 0x80, 0x80}));
  const Bytes measurement{0x01, 0x02, 0x00, 0x64, 0x00, 0x48, 0x01, 0x2C, 0x02, 0x7F, 0x7F};
  const Bytes wire = EncodeAnswer(FrameAnswer(measurement), 0);
  // For the longer measurement only the three trailing CRC bytes are compared.
  EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0xD8, 0xCA, 0x80}));  // CRC 0x2558
}

TEST(AnswerEncoding, ImageCrcCoversTheWordsAfterTheRowCountAndThePixels) {
  // One row of two pixels; W1 is outside the CRC, so changing the declared
  // row count must leave the CRC as it is, while a pixel changes it.
  Answer image = ImageAnswer(1, 2, 3, 7, {0x10, 0x7F});
  const Bytes wire = EncodeAnswer(image, 1);
  // 14 bytes: the start byte, four header words at two bytes each, the two pixels and three CRC
  // bytes.
  ASSERT_EQ(wire.size(), 1u + 8 + 2 + 3);
  EXPECT_EQ(wire[0], 0x01);
  // The header carries rows, row length, word3 and word4 in that order, as ImageAnswer's arguments
  // 1, 2, 3, 7 show.
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 9),
            (Bytes{0x81, 0x80, 0x82, 0x80, 0x83, 0x80, 0x87, 0x80}));
  // The pixels 0x10 and 0x7F go out with the top bit set, as 0x90 and 0xFF.
  EXPECT_EQ(Bytes(wire.begin() + 9, wire.begin() + 11), (Bytes{0x90, 0xFF}));

  // Only W1, the declared row count, changes, and it lies outside the CRC, so the CRC bytes must
  // match the original.
  image.declared_rows = 2;
  const Bytes lying = EncodeAnswer(image, 1);
  EXPECT_EQ(Bytes(lying.end() - 3, lying.end()), Bytes(wire.end() - 3, wire.end()));
  // A pixel is inside the CRC, so changing it from 0x10 to 0x11 must change the CRC.
  image.data[0] = 0x11;
  const Bytes changed = EncodeAnswer(image, 1);
  EXPECT_NE(Bytes(changed.end() - 3, changed.end()), Bytes(wire.end() - 3, wire.end()));
}

// The whole image frame, CRC included, against the bitwise model over the
// six header groups W2-W4 and the pixels.
TEST(AnswerEncoding, ImageFramesMatchTheBitwiseModel) {
  struct Shape {
    uint16_t rows, row_length, word3, word4;
  };
  // The shapes include an empty image of zero rows of zero pixels and a word3 of 16383, which is
  // 2^14 − 1.
  for (const Shape &shape :
       {Shape{1, 2, 3, 7}, Shape{3, 5, 300, 7}, Shape{17, 9, 16383, 0}, Shape{0, 0, 1, 2}}) {
    // Tags each failure with its shape: 17 rows of 9 pixels show as 17009.
    SCOPED_TRACE(shape.rows * 1000 + shape.row_length);
    const Bytes pixels = test::PixelPattern(shape.rows, shape.row_length);
    test::ImageAnswerFields fields;
    fields.row_count = shape.rows;
    fields.row_length = shape.row_length;
    fields.word3 = shape.word3;
    fields.word4 = shape.word4;
    fields.pixels = pixels;
    // Matches the start byte passed to EncodeAnswer below; with different values the two frames
    // would differ in their first byte.
    fields.start_byte = 4;
    EXPECT_EQ(EncodeAnswer(
                  ImageAnswer(shape.rows, shape.row_length, shape.word3, shape.word4, pixels), 4),
              test::ImageAnswer(fields));
  }
}

TEST(RequestParserRobustness, SkipsNoiseRejectsBadCrcAndRestartsOnAStartByte) {
  RequestParser parser;
  const auto now = Clock::now();
  const Bytes hello{0x01, 0x80, 0x80, 0x81, 0xC1, 0x81, 0x83};
  // Three outcomes other than kNothing are expected in total, so the two noise bytes and the
  // cut-off half frame together give the first rejection.
  Bytes stream{0xFF, 0x85, 0x01, 0x80};  // noise, then half a frame cut off by a start byte
  stream.insert(stream.end(), hello.begin(), hello.end());
  Bytes corrupted = hello;
  // Flipping the low bit turns 0xC1 into 0xC0; the top bit stays set, so the byte is not taken for
  // a start byte and the frame fails only on its CRC.
  corrupted[4] ^= 0x01;
  stream.insert(stream.end(), corrupted.begin(), corrupted.end());

  std::vector<RequestParser::Outcome> outcomes;
  for (const uint8_t b : stream) {
    const auto result = parser.Feed(b, now);
    // kNothing is dropped so that only whole-frame events are compared.
    if (result.outcome != RequestParser::Outcome::kNothing) outcomes.push_back(result.outcome);
  }
  EXPECT_EQ(outcomes, (std::vector<RequestParser::Outcome>{RequestParser::Outcome::kRejected,
                                                           RequestParser::Outcome::kRequest,
                                                           RequestParser::Outcome::kRejected}));
}

TEST(RequestParserRobustness, AGapLongerThanTheInterByteGapAbandonsTheFrame) {
  RequestParser parser(milliseconds(100));
  const auto t0 = Clock::now();
  const Bytes hello{0x01, 0x80, 0x80, 0x81, 0xC1, 0x81, 0x83};
  // The first four bytes arrive together, well inside the 100 ms gap.
  for (size_t i = 0; i < 4; ++i) (void)parser.Feed(hello[i], t0);
  // 150 ms after the previous byte exceeds the 100 ms gap, so the partial frame is rejected.
  const auto late = parser.Feed(hello[4], t0 + milliseconds(150));
  EXPECT_EQ(late.outcome, RequestParser::Outcome::kRejected);
  // With no start byte among them, the remaining bytes all have the top bit set and are ignored
  // until the next start byte.
  for (size_t i = 5; i < hello.size(); ++i) {
    EXPECT_EQ(parser.Feed(hello[i], t0 + milliseconds(150)).outcome,
              RequestParser::Outcome::kNothing);
  }
  // The same frame without the gap goes through.
  RequestParser::Result last;
  // The frame's own 0x01 restarts the parser, and all of its bytes share one time, 50 ms after the
  // last byte fed.
  for (const uint8_t b : hello) last = parser.Feed(b, t0 + milliseconds(200));
  EXPECT_EQ(last.outcome, RequestParser::Outcome::kRequest);
}

// For refused texts only text and valid are checked.
struct RuleCase {
  const char *text;
  bool valid;
  FaultKind kind;
  // next is how many answers the rule damages: 2 means the next two, as NextCountsAnswersThenStops
  // shows. rate is a fraction from 0 to 1, and 1.5 is refused.
  uint32_t next;
  double rate;
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.text; }

class FaultRuleParsing : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FaultRuleParsing, AcceptsKindWithNextOrRateOnly) {
  const RuleCase &c = GetParam();
  std::string error;
  const auto rule = ParseFaultRule(c.text, &error);
  ASSERT_EQ(rule.has_value(), c.valid) << c.text << ": " << error;
  if (!c.valid) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(rule->kind, c.kind);
  EXPECT_EQ(rule->next, c.next);
  EXPECT_DOUBLE_EQ(rule->rate, c.rate);
}

// Defaults differ by kind: a bare kind takes next 1 and rate 0, while a late with only its time
// gets rate 1 and next 0. Only late takes a value after '='.
INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleParsing,
    ::testing::Values(RuleCase{"corrupt-crc", true, FaultKind::kCorruptCrc, 1, 0.0},
                      RuleCase{"stall:next=3", true, FaultKind::kStall, 3, 0.0},
                      RuleCase{"no-answer:rate=0.25", true, FaultKind::kNoAnswer, 0, 0.25},
                      RuleCase{"wrong-length:rate=1", true, FaultKind::kWrongLength, 0, 1.0},
                      RuleCase{"crc", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"truncate:rate=1.5", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"truncate:next=-1", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"drop-byte:often", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"late=1300", true, FaultKind::kLate, 0, 1.0},
                      RuleCase{"late=250:next=2", true, FaultKind::kLate, 2, 0.0},
                      RuleCase{"late", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"late=soon", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"late=60001", false, FaultKind::kNoAnswer, 0, 0.0},
                      RuleCase{"stall=5", false, FaultKind::kNoAnswer, 0, 0.0}),
    [](const auto &param_info) {
      // gtest names allow only letters, digits and underscores, so "late=250:next=2" becomes
      // "late_250_next_2".
      std::string name = param_info.param.text;
      for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(FaultInjection, TheSameSeedDamagesTheSameWay) {
  const Answer answer = FrameAnswer({1, 2, 3, 4, 5, 6, 7, 8});
  for (const FaultKind kind : {FaultKind::kDropByte, FaultKind::kTruncate}) {
    SCOPED_TRACE(FaultName(kind));
    FaultInjector a({FaultRule{kind, 1.0, 0}}, 42);
    FaultInjector b({FaultRule{kind, 1.0, 0}}, 42);
    // The third field is the number of noise bytes put before the answer, five here; the second is
    // the reply delay.
    const WireOptions wire{0, milliseconds(0), 5, milliseconds(300)};
    for (int i = 0; i < 5; ++i) {
      const Transmission ta = a.Plan(answer, 1, wire);
      // Both injectors plan in step over five rounds, so equal seeds must give equal noise and
      // equal damage each time.
      EXPECT_EQ(ta.AllBytes(), b.Plan(answer, 1, wire).AllBytes());
      // Dropping a byte or truncating removes at least one byte, so the result is shorter than the
      // clean frame plus five noise bytes.
      EXPECT_LT(ta.AllBytes().size(), EncodeAnswer(answer, 1).size() + 5);
    }
  }
}

// A late answer is the whole answer, unchanged, sent the rule's time after
// the request in place of the usual reply delay; the next answer is on time.
TEST(FaultInjection, LateSendsTheWholeAnswerAfterTheRulesTime) {
  std::string error;
  const std::optional<FaultRule> rule = ParseFaultRule("late=1300:next=1", &error);
  ASSERT_TRUE(rule.has_value()) << error;
  EXPECT_EQ(rule->late, milliseconds(1300));
  FaultInjector faults({*rule}, 1);
  // A reply delay of 20 ms and no noise, so the first segment's pause shows the delay directly.
  const WireOptions wire{0, milliseconds(20), 0, milliseconds(300)};
  const Answer answer = FrameAnswer({1, 2, 3});
  const Transmission late = faults.Plan(answer, 1, wire);
  ASSERT_EQ(late.fault, FaultKind::kLate);
  ASSERT_FALSE(late.segments.empty());
  // The rule's 1300 ms takes the place of the 20 ms delay; it is not added to it.
  EXPECT_EQ(late.segments.front().pause_before, milliseconds(1300));
  EXPECT_EQ(late.AllBytes(), EncodeAnswer(answer, 1));
  const Transmission on_time = faults.Plan(answer, 1, wire);
  EXPECT_FALSE(on_time.fault.has_value());
  // With next=1 used up, the second answer goes out after the usual 20 ms.
  EXPECT_EQ(on_time.segments.front().pause_before, milliseconds(20));
}

TEST(FaultInjection, NextCountsAnswersThenStops) {
  FaultInjector faults({FaultRule{FaultKind::kNoAnswer, 0.0, 2}}, 1);
  const WireOptions wire{};
  const Answer answer = FrameAnswer({1});
  // No answer means no segments at all.
  EXPECT_TRUE(faults.Plan(answer, 1, wire).segments.empty());
  EXPECT_TRUE(faults.Plan(answer, 1, wire).segments.empty());
  const Transmission clean = faults.Plan(answer, 1, wire);
  EXPECT_FALSE(clean.fault.has_value());
  EXPECT_EQ(clean.AllBytes(), EncodeAnswer(answer, 1));
}

TEST(FaultInjection, NoiseBytesCarryTheMarkerAndPrecedeTheAnswer) {
  // There are no rules, so the 16 noise bytes come from the wire options alone.
  FaultInjector faults({}, 7);
  const WireOptions wire{0, milliseconds(0), 16, milliseconds(300)};
  const Answer answer = FrameAnswer({1, 2});
  const Bytes bytes = faults.Plan(answer, 1, wire).AllBytes();
  const Bytes clean = EncodeAnswer(answer, 1);
  ASSERT_EQ(bytes.size(), clean.size() + 16);
  // Each noise byte has the top bit set, so none is a start byte and no frame can begin inside the
  // noise.
  for (size_t i = 0; i < 16; ++i) EXPECT_NE(bytes[i] & 0x80, 0) << i;
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()), clean);
}

}  // namespace
}  // namespace qx318::sim
