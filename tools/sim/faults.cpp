/*
 * Turns fault-rule text into FaultRule values, and through FaultInjector decides for each answer
 * or echo which rule hits and what that does to the bytes. Plan chooses a rule, lengthens the
 * Answer for wrong-length before encoding, draws noise, damages the encoded bytes and lays them
 * out as Transmission segments with their pauses. The rules' counters and the seeded generator are
 * shared state guarded by mutex_, which Add, Plan and PlanEcho take. Choose, Damage and Pick run
 * with that lock already held.
 */
#include "sim/faults.h"

#include <charconv>

#include "sim_support.h"

namespace qx318::sim {
namespace {

struct NamedFault {
  FaultKind kind;
  const char *name;
};

constexpr NamedFault kFaultNames[] = {
    {FaultKind::kCorruptCrc, "corrupt-crc"},
    {FaultKind::kDropByte, "drop-byte"},
    {FaultKind::kTruncate, "truncate"},
    {FaultKind::kStall, "stall"},
    {FaultKind::kNoAnswer, "no-answer"},
    {FaultKind::kWrongLength, "wrong-length"},
    {FaultKind::kLate, "late"},
    {FaultKind::kCorruptEcho, "corrupt-echo"},
    {FaultKind::kDropEcho, "drop-echo"},
};

bool IsEchoFault(FaultKind kind) {
  return kind == FaultKind::kCorruptEcho || kind == FaultKind::kDropEcho;
}

// The longest lateness a rule may ask for: a minute.
constexpr uint32_t kLatestAnswerMs = 60000;

// The whole text must be the digits of a uint32_t. Empty text, a sign, trailing characters or
// overflow all fail.
bool ParseCount(const std::string &text, uint32_t *out) {
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// stod throws when the text holds no number or is out of range. Trailing text such as "0.5x" fails
// the used check, and NaN fails the range test.
bool ParseRate(const std::string &text, double *out) {
  try {
    size_t used = 0;
    *out = std::stod(text, &used);
    return used == text.size() && *out >= 0.0 && *out <= 1.0;
  } catch (...) {
    return false;
  }
}

// The answer is changed before encoding, so its CRC still matches. For example, an image of 120
// rows declares 121, and any other answer gains a zero data byte at its end.
void WrongLength(Answer &answer) {
  if (answer.is_image) {
    // W1 lies outside the CRC: one row more than follows.
    answer.declared_rows = static_cast<uint16_t>((answer.row_count + 1) & kMax14BitValue);
  } else {
    answer.data.push_back(0);
  }
}

}  // namespace

std::string FaultName(FaultKind kind) {
  for (const auto &entry : kFaultNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "unknown";
}

std::optional<FaultKind> FaultByName(const std::string &name) {
  for (const auto &entry : kFaultNames) {
    if (name == entry.name) return entry.kind;
  }
  return std::nullopt;
}

// Take "late=1300:next=3". The head is "late=1300", the name is "late" and ms is 1300. The rest,
// "next=3", sets next to 3 while rate stays 0, so only the next three answers are late.
std::optional<FaultRule> ParseFaultRule(const std::string &text, std::string *error) {
  const size_t colon = text.find(':');
  const std::string head = text.substr(0, colon);
  const size_t equals = head.find('=');
  const std::string name = head.substr(0, equals);
  const std::optional<FaultKind> kind = FaultByName(name);
  if (!kind) {
    *error = "unknown fault '" + name +
             "' (corrupt-crc, drop-byte, truncate, stall, no-answer, wrong-length, late=MS, "
             "corrupt-echo, drop-echo)";
    return std::nullopt;
  }
  FaultRule rule;
  rule.kind = *kind;
  const bool late = *kind == FaultKind::kLate;
  if (late != (equals != std::string::npos)) {
    *error = late ? "late needs its time: late=MS" : "only late takes a value: '" + head + "'";
    return std::nullopt;
  }
  if (late) {
    uint32_t ms = 0;
    if (!ParseCount(head.substr(equals + 1), &ms) || ms > kLatestAnswerMs) {
      *error = "bad lateness '" + head.substr(equals + 1) + "' (milliseconds, at most 60000)";
      return std::nullopt;
    }
    rule.late = std::chrono::milliseconds(ms);
  }
  // Without a colon, late gets rate 1 and hits every answer, while any other kind gets next=1. A
  // rule parsed from text never sets both next and rate.
  if (colon == std::string::npos) {
    if (late) {
      rule.rate = 1.0;
    } else {
      rule.next = 1;
    }
    return rule;
  }
  const std::string how = text.substr(colon + 1);
  // rfind at position 0 is a prefix test. A bad next= value falls through to the rate test, which
  // also fails, so the error is reported.
  if (how.rfind("next=", 0) == 0 && ParseCount(how.substr(5), &rule.next)) return rule;
  if (how.rfind("rate=", 0) == 0 && ParseRate(how.substr(5), &rule.rate)) return rule;
  *error = "bad fault rule '" + how + "' (next=N or rate=P with P from 0 to 1)";
  return std::nullopt;
}

std::vector<uint8_t> Transmission::AllBytes() const {
  std::vector<uint8_t> all;
  for (const Segment &s : segments) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

FaultInjector::FaultInjector(std::vector<FaultRule> rules, uint64_t seed)
    : rules_(std::move(rules)), random_(seed) {}

void FaultInjector::Add(const FaultRule &rule) {
  const std::lock_guard lock(mutex_);
  rules_.push_back(rule);
}

size_t FaultInjector::Pick(size_t low, size_t high) {
  return std::uniform_int_distribution<size_t>(low, high)(random_);
}

// Rules are tried in the order they were added, and the first hit wins. A positive next is
// decremented in the stored rule and hits before rate is consulted. For example, with
// drop-byte:next=2 then stall:rate=0.1, the first two answers each lose a byte and later ones
// stall with probability 0.1.
std::optional<FaultRule> FaultInjector::Choose(bool for_echo) {
  for (FaultRule &rule : rules_) {
    if (IsEchoFault(rule.kind) != for_echo) continue;
    if (rule.next > 0) {
      --rule.next;
      return rule;
    }
    if (rule.rate > 0.0 && std::bernoulli_distribution(rule.rate)(random_)) return rule;
  }
  return std::nullopt;
}

void FaultInjector::Damage(FaultKind kind, std::vector<uint8_t> &bytes, Transmission &out,
                           const WireOptions &wire) {
  const size_t n = bytes.size();  // at least start byte, 2 groups and the CRC
  const size_t crc_at = n - kCrcGroups;
  switch (kind) {
    case FaultKind::kCorruptCrc:
      // Bit 0 of the first group is bit 0 of the CRC: the low 16 bits differ.
      bytes[crc_at] ^= 0x01;
      break;
    case FaultKind::kDropByte:
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(Pick(0, n - 1)));
      break;
    case FaultKind::kTruncate:
      // Keeps 1 to n-1 bytes, so the first byte always survives.
      bytes.resize(Pick(1, n - 1));
      break;
    case FaultKind::kStall: {
      // The three CRC groups are read in one call, so a pause after the
      // first of them always exceeds that read's inter-byte gap.
      const auto split = static_cast<std::ptrdiff_t>(crc_at + 1);
      out.segments.push_back(
          Segment{{}, std::vector<uint8_t>(bytes.begin(), bytes.begin() + split)});
      out.segments.push_back(
          Segment{wire.stall, std::vector<uint8_t>(bytes.begin() + split, bytes.end())});
      bytes.clear();
      break;
    }
    case FaultKind::kNoAnswer:
      bytes.clear();
      break;
    case FaultKind::kWrongLength:
      break;  // applied to the answer before it was encoded
    case FaultKind::kLate:
      break;  // the whole answer, only later
    case FaultKind::kCorruptEcho:
    case FaultKind::kDropEcho:
      break;  // never chosen for an answer
  }
}

Transmission FaultInjector::Plan(Answer answer, uint8_t start_byte, const WireOptions &wire) {
  const std::lock_guard lock(mutex_);
  Transmission out;
  const std::optional<FaultRule> rule = Choose(false);
  if (rule) out.fault = rule->kind;
  if (out.fault == FaultKind::kWrongLength) WrongLength(answer);
  std::vector<uint8_t> bytes = EncodeAnswer(answer, start_byte);

  std::vector<uint8_t> noise(wire.noise_bytes);
  // Noise is drawn for every answer, faulty or not, before any of Damage's draws. Each noise byte
  // carries kMarker.
  for (uint8_t &b : noise) b = static_cast<uint8_t>(Pick(0, kGroupMask) | kMarker);

  if (out.fault) Damage(*out.fault, bytes, out, wire);
  if (out.fault == FaultKind::kNoAnswer) return out;
  // Noise and what remains of the answer share one leading segment. After a stall with no noise
  // this is skipped, and the stall's first segment leads. The last clause guarantees that front()
  // exists.
  if (!noise.empty() || !bytes.empty() || out.segments.empty()) {
    noise.insert(noise.end(), bytes.begin(), bytes.end());
    out.segments.insert(out.segments.begin(), Segment{{}, std::move(noise)});
  }
  // Lateness replaces the reply delay rather than adding to it.
  out.segments.front().pause_before = out.fault == FaultKind::kLate ? rule->late : wire.reply_delay;
  return out;
}

// Empty bytes come back unchanged with no fault. corrupt-echo flips the low bit of one randomly
// picked byte.
std::optional<FaultKind> FaultInjector::PlanEcho(std::vector<uint8_t> &bytes) {
  const std::lock_guard lock(mutex_);
  const std::optional<FaultRule> rule = Choose(true);
  if (!rule || bytes.empty()) return std::nullopt;
  if (rule->kind == FaultKind::kDropEcho) {
    bytes.clear();
  } else {
    // The low bit: what a second sender's dominant bit does to one byte.
    bytes[Pick(0, bytes.size() - 1)] ^= 0x01;
  }
  return rule->kind;
}

}  // namespace qx318::sim
