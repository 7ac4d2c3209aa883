/*
 * Keeps each thread's failure record: a code with a formatted detail, and beside it the
 * converter's own reason with its own detail. Fail and FailWithConverterReason write the record
 * and always return false. ClearFailure resets it on entry to an exported call, and CurrentFailure
 * and CurrentFailureDetail read it back. Every function here falls back to doing nothing,
 * QX318_FAIL_NONE or "" when ThisThreadFailure gives null. FailureSentence maps a code to a fixed
 * sentence, independent of any thread.
 */
#include "diagnostics/failure.h"

#include <cstdarg>
#include <cstdio>

namespace qx318 {
namespace {

// vsnprintf cuts the text to the 256-byte array and terminates it. A negative result leaves the
// contents unspecified, so the detail is emptied instead.
void Format(char (&out)[kFailureDetailSize], const char *fmt, va_list args) {
  if (std::vsnprintf(out, sizeof out, fmt, args) < 0) out[0] = '\0';
}

// The calling thread's reason and its detail; nothing where the thread has
// no record (the library is being unloaded).
void RecordFailure(int32_t code, const char *fmt, va_list args) {
  ThreadFailure *record = ThisThreadFailure();
  if (record == nullptr) return;
  record->code = code;
  Format(record->detail, fmt, args);
}

struct Sentence {
  int32_t code;
  const char *text;
};

// FailureSentence searches this table linearly, so order does not matter; if a code appeared
// twice, the first entry would win.
constexpr Sentence kSentences[] = {
    {QX318_FAIL_NONE, "the call succeeded"},
    {QX318_FAIL_NULL_ARGUMENT, "a required argument was null"},
    {QX318_FAIL_NOT_FOUND, "no converter with that description was found"},
    {QX318_FAIL_PORT_BUSY, "the port is already open elsewhere"},
    {QX318_FAIL_ACCESS_DENIED, "permission to open the port was denied"},
    {QX318_FAIL_LINE_SETTINGS, "the converter refused the line settings"},
    {QX318_FAIL_BAUD_RATE, "the converter refused the baud rate"},
    {QX318_FAIL_TIMEOUTS, "the converter refused the time-outs"},
    {QX318_FAIL_QUEUES, "the converter refused the queue sizes"},
    {QX318_FAIL_PURGE, "the converter refused the purge"},
    {QX318_FAIL_EVENT_MASK, "the converter refused the event mask"},
    {QX318_FAIL_WRITE_SHORT, "the request was not written completely"},
    {QX318_FAIL_NO_ANSWER, "no answer before the time-out"},
    {QX318_FAIL_ANSWER_CUT_SHORT, "the answer was cut short"},
    {QX318_FAIL_NO_START_BYTE, "no start byte within the hunt's bound"},
    {QX318_FAIL_ANSWER_TOO_LONG, "the answer declared more data than the buffer holds"},
    {QX318_FAIL_WRONG_LENGTH, "the answer length is not what the command expects"},
    {QX318_FAIL_CRC_MISMATCH, "the answer's CRC does not match"},
    {QX318_FAIL_FLASH_NOT_CONFIRMED, "the device did not confirm the flash request"},
    {QX318_FAIL_CAPACITY, "the answer is larger than the capacity given"},
    {QX318_FAIL_NO_MEMORY, "a work buffer could not be allocated"},
    {QX318_FAIL_HUNG_UP, "the port hung up"},
    {QX318_FAIL_INVALID_HANDLE, "the handle is not an open port"},
    {QX318_FAIL_PORT_ERROR, "the converter reported an error"},
    {QX318_FAIL_CONNECTION, "no connection to the network port's server"},
    {QX318_FAIL_WRONG_PROTOCOL, "the server speaks another protocol than the port's scheme"},
    {QX318_FAIL_NOT_SERIAL, "not a serial port"},
    {QX318_FAIL_CONNECTION_REFUSED, "connection refused"},
    {QX318_FAIL_HOST_UNREACHABLE, "host unreachable"},
    {QX318_FAIL_ECHO_MISMATCH, "the bus gave back other bytes than the request"},
    {QX318_FAIL_NO_ECHO, "no echo of the request"},
};

}  // namespace

void ClearFailure() {
  ThreadFailure *record = ThisThreadFailure();
  if (record == nullptr) return;
  record->code = QX318_FAIL_NONE;
  record->detail[0] = '\0';
  // The converter code is cleared too, so that FailWithConverterReason cannot pick up a reason
  // left by an earlier exported call. converter_detail is left as it is, but it is only read while
  // converter_code is set.
  record->converter_code = QX318_FAIL_NONE;
}

bool Fail(int32_t code, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  RecordFailure(code, fmt, args);
  va_end(args);
  return false;
}

int32_t CurrentFailure() {
  const ThreadFailure *record = ThisThreadFailure();
  return record == nullptr ? QX318_FAIL_NONE : record->code;
}

void SetConverterFailure(int32_t code, const char *fmt, ...) {
  ThreadFailure *record = ThisThreadFailure();
  if (record == nullptr) return;
  record->converter_code = code;
  va_list args;
  va_start(args, fmt);
  Format(record->converter_detail, fmt, args);
  va_end(args);
}

void ClearConverterFailure() {
  ThreadFailure *record = ThisThreadFailure();
  if (record != nullptr) record->converter_code = QX318_FAIL_NONE;
}

int32_t ConverterFailureCode() {
  const ThreadFailure *record = ThisThreadFailure();
  return record == nullptr ? QX318_FAIL_NONE : record->converter_code;
}

// A converter reason, when present, replaces the caller's code and detail outright, and fmt is
// never formatted. For example, with converter_code QX318_FAIL_ACCESS_DENIED set, a call passing
// QX318_FAIL_PORT_ERROR records QX318_FAIL_ACCESS_DENIED. The converter code stays set afterwards
// until something clears it.
bool FailWithConverterReason(int32_t code, const char *fmt, ...) {
  ThreadFailure *record = ThisThreadFailure();
  if (record != nullptr && record->converter_code != QX318_FAIL_NONE) {
    record->code = record->converter_code;
    // Both arrays have kFailureDetailSize bytes, so the copy is never cut.
    std::snprintf(record->detail, sizeof record->detail, "%s", record->converter_detail);
    return false;
  }
  va_list args;
  va_start(args, fmt);
  RecordFailure(code, fmt, args);
  va_end(args);
  return false;
}

const char *FailureSentence(int32_t reason) {
  for (const Sentence &sentence : kSentences) {
    if (sentence.code == reason) return sentence.text;
  }
  // An unknown code gets a fixed sentence rather than null, so callers can print the result
  // directly.
  return "unknown failure code";
}

const char *CurrentFailureDetail() {
  const ThreadFailure *record = ThisThreadFailure();
  // This points into the thread's own record, so the next Fail on the thread overwrites the text.
  return record == nullptr ? "" : record->detail;
}

}  // namespace qx318
