/*
 * Exercises the encoder and decoder against recorded peer streams, hand-built messages and damaged
 * input. Small wire helpers assemble messages byte by byte, so a test can state exactly what a
 * peer sends, including what the encoder would never write. Two drivers play the server and client
 * sides of a connection and turn a stream into a text transcript, which the tests compare for
 * several piece sizes. Replaced global allocation operators record the largest single request, so
 * tests can also bound the memory a stream makes the decoder ask for. That record is shared by the
 * whole process and has to be reset right before the measured call.
 */
#include "platform/gob/gob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gob/wire.h"

// The largest single allocation since the last reset, to show that no
// length or count read from the wire drives an allocation. Counting goes
// through malloc/free so that sanitizer builds see matching pairs.
namespace {
std::atomic<size_t> g_largest_allocation{0};
[[maybe_unused]] void* CountedAlloc(size_t n) {
  // Raises the recorded maximum without a lock. A failed exchange reloads seen with the current
  // value, so the loop ends either when n is stored or when another thread has already recorded
  // something at least as large.
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // A zero-size request must still yield a non-null pointer, while malloc(0) may return null and
  // would then trip the abort below.
  void* p = std::malloc(n == 0 ? 1 : n);
  // The throwing form of operator new may not return null, so running out of memory ends the
  // process here instead of raising std::bad_alloc.
  if (p == nullptr) std::abort();
  return p;
}
}  // namespace
// Clang's ThreadSanitizer links its own global operator new and delete
// statically, so they cannot be replaced there: that build leaves the
// allocation bounds to the others.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GOB_TEST_NO_ALLOCATION_COUNT
#endif
#endif
#ifndef GOB_TEST_NO_ALLOCATION_COUNT
// The plain, array and sized forms are replaced together, so memory obtained from malloc is
// released by free whichever form an expression picks. The sized deletes ignore the size because
// free does not need it.
void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace gob {
namespace {

// The records of the RPC contract, as the agent and its peers declare them.
const StructSchema kRequest{"Request", {{"ServiceMethod", Kind::kString}, {"Seq", Kind::kUint}}};
const StructSchema kResponse{
    "Response", {{"ServiceMethod", Kind::kString}, {"Seq", Kind::kUint}, {"Error", Kind::kString}}};
// Field order is part of the wire format, since a field is announced by its distance from the
// previous one sent. HttpRespCode is fifth, so with the four before it at zero it is written with
// delta 5. Removing or moving HttpOrigErr would change those bytes although its value is always
// nil.
const StructSchema kRPCResp{"RPCResp",
                            {{"Err", Kind::kBool},
                             {"HttpErrorCode", Kind::kString},
                             {"HttpOrigErr", Kind::kInterface},
                             {"HttpErrorMessage", Kind::kString},
                             {"HttpRespCode", Kind::kInt},
                             {"JsonBytes", Kind::kBytes}}};
const StructSchema kGetHealthReq{"GetHealthReq", {{"RunID", Kind::kUint}}};
const StructSchema kOptInReq{"OptInReq", {{"OptInInfo", Kind::kString}}};
const StructSchema kAgtSpecInfo{"AgtSpecInfo", {{"AgtPort", Kind::kString}}};
const StructSchema kAgtPelInfo{"AgtPelInfo", {{"Asi", Kind::kStruct, &kAgtSpecInfo}}};
// Stands for the unnamed, fieldless struct sent as the body behind a header whose Error is set.
// Its value is a type id and the end byte alone.
const StructSchema kPlaceholder{"", {}};

// ---------------------------------------------------------------- helpers

std::string Hex(std::string_view spaced) {
  // Pairs up lower-case hex digits and ignores every other character, so spaces may stand
  // anywhere. For "f8", high becomes 15 and the byte is 15 * 16 + 8 = 248. A digit left without a
  // partner at the end is dropped, and upper-case digits are not recognised.
  std::string out;
  int high = -1;
  for (char c : spaced) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift gives an index from 0 to 15. With a signed
  // char, 0xff would shift to -1 and read outside the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Writes an unsigned integer in wire form. Values below 128 are one byte; larger ones are a
// negated byte count followed by the big-endian bytes, so 400 becomes fe 01 90.
std::string U(uint64_t v) {
  std::string out;
  wire::StringSink sink{&out};
  wire::PutUint(sink, v);
  return out;
}
// Signed integers are folded into unsigned ones with the sign in the lowest bit: 65 becomes 130
// (ff 82), -65 becomes 129 (ff 81) and 200 becomes 400 (fe 01 90).
std::string I(int64_t v) { return U(wire::ZigZag(v)); }
std::string S(std::string_view s) { return U(s.size()) + std::string(s); }
// One message: byte count, then the body.
std::string Msg(const std::string& body) { return U(body.size()) + body; }

// Definition bodies (type id -id, then the wireType).
std::string DefStruct(int64_t id, std::string_view name,
                      const std::vector<std::pair<std::string, int64_t>>& fields) {
  // A definition is itself a struct value: delta 3 selects the struct kind and delta 1 its common
  // part, which holds the name and the id. For id 66 the body opens with ff 83 (-66) and repeats
  // the id as ff 84. The caller has to wrap the result in Msg, except where a definition travels
  // inside a value.
  std::string out = I(-id) + "\x03\x01";
  // An empty name is a zero field and is left out, so the id that follows is reached by delta 2
  // from the start instead of by delta 1 from the name.
  out += name.empty() ? std::string("\x02") : "\x01" + S(name) + "\x01";
  // The zero byte ends the common part. It needs the explicit length, because a string built from
  // a plain literal stops at the first zero byte and would add nothing.
  out += I(id) + std::string("\x00", 1);
  // An empty field list is a zero field too, so it is omitted altogether rather than written with
  // a count of 0.
  if (!fields.empty()) {
    out += "\x01" + U(fields.size());
    for (const auto& [field_name, field_id] : fields) {
      out += "\x01" + S(field_name) + "\x01" + I(field_id) + std::string("\x00", 1);
    }
  }
  // One zero byte ends the struct description and the other ends the definition around it.
  return out + std::string("\x00\x00", 2);
}
// Same layout as DefStruct with delta 2 for the slice kind and no name, so the id comes by delta
// 2. The element type follows the common part and may be the id being defined, which is how the
// self-referencing cases are built.
std::string DefSlice(int64_t id, int64_t elem) {
  return I(-id) + "\x02\x01\x02" + I(id) + std::string("\x00\x01", 2) + I(elem) +
         std::string("\x00\x00", 2);
}
// Delta 1 selects the array kind, and the length follows the element type. It is written as a
// signed integer, so a test can send a negative one.
std::string DefArray(int64_t id, int64_t elem, int64_t length) {
  return I(-id) + "\x01\x01\x02" + I(id) + std::string("\x00\x01", 2) + I(elem) + "\x01" +
         I(length) + std::string("\x00\x00", 2);
}
// Delta 4 selects the map kind; the key type precedes the element type.
std::string DefMap(int64_t id, int64_t key, int64_t elem) {
  return I(-id) + "\x04\x01\x02" + I(id) + std::string("\x00\x01", 2) + I(key) + "\x01" + I(elem) +
         std::string("\x00\x00", 2);
}
// One zero byte, used in three roles below: the end of a struct, the delta in front of a value
// that is not a struct, and the byte count of an empty message.
const std::string kZero("\x00", 1);

// A record in one line: Name{Field:value ...}; byte strings show their
// length only.
std::string Describe(const Record& record) {
  // Reads each field by name with the getter for its kind and recurses into nested structs, so
  // records of the same schema can be compared as text. Floats print with the stream's default of
  // six significant digits, so equal texts do not prove equal floats.
  std::ostringstream out;
  out << record.schema().name << "{";
  for (size_t i = 0; i < record.schema().fields.size(); ++i) {
    const Field& field = record.schema().fields[i];
    if (i > 0) out << " ";
    out << field.name << ":";
    switch (field.kind) {
      case Kind::kBool: out << (record.GetBool(field.name) ? "true" : "false"); break;
      case Kind::kInt: out << record.GetInt(field.name); break;
      case Kind::kUint: out << record.GetUint(field.name); break;
      case Kind::kFloat: out << record.GetFloat(field.name); break;
      case Kind::kString: out << record.GetString(field.name); break;
      // Two byte strings of equal length look alike here, so tests that care about the contents
      // compare GetString directly.
      case Kind::kBytes: out << "<" << record.GetString(field.name).size() << " bytes>"; break;
      case Kind::kStruct: out << Describe(record.GetStruct(field.name)); break;
      case Kind::kInterface: out << "nil"; break;
    }
  }
  out << "}";
  return out.str();
}

// Streams recorded from Go's net/rpc (tests/vectors/README.md).
std::string VectorDir() { return std::string(AGENT_SOURCE_DIR) + "/tests/vectors/gob/"; }

std::optional<std::string> ReadVector(const std::string& name) {
  // Opened in binary mode so that no byte is translated on the way in; the recorded streams are
  // compared byte for byte.
  std::ifstream in(VectorDir() + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The JsonBytes text of a scenario's first reply, from manifest.jsonl.
std::string ManifestJsonBytes(const std::string& manifest, const std::string& scenario) {
  // Finds the scenario by plain text search, which relies on its object starting with the name key
  // and having no spaces there. The closing quote in the pattern keeps unknown_method from
  // matching unknown_method_fresh_server.
  size_t line = manifest.find("{\"name\":\"" + scenario + "\"");
  if (line == std::string::npos) return "";
  std::string key = "\"JsonBytes\":\"";
  size_t at = manifest.find(key, line);
  if (at == std::string::npos) return "";
  std::string out;
  // Only an unescaped quote ends the text. An escaped one is consumed in the loop body together
  // with its backslash and never reaches this test.
  for (size_t i = at + key.size(); i < manifest.size() && manifest[i] != '"'; ++i) {
    if (manifest[i] != '\\') {
      out.push_back(manifest[i]);
      continue;
    }
    char e = manifest[++i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'u') {
      out.push_back(static_cast<char>(std::stoi(manifest.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      // Quotes, backslashes and slashes stand for themselves after a backslash.
      out.push_back(e);
    }
  }
  return out;
}

// Turns a step into text, so that one comparison covers both success and the exact error message
// and a failing test prints it.
std::string Outcome(const base::Result<Progress>& result) {
  if (!result.ok()) return "error: " + result.status().message();
  return *result == Progress::kDone ? "done" : "need more";
}

// Plays the agent's side of a request stream fed in pieces of `chunk` bytes:
// each header is decoded, then the argument of a known method is decoded and
// any other argument skipped. One line per call; an error ends the text.
std::string ServeRequests(std::string_view stream, size_t chunk) {
  // The decoder, the header and want_header live outside the feeding loop because a call may be
  // split over many pieces. chunk must be above 0 unless the stream is empty, or the loop would
  // not advance.
  Decoder decoder;
  std::string transcript;
  Record header(kRequest);
  bool want_header = true;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    decoder.Feed(stream.substr(at, chunk));
    for (;;) {
      base::Result<Progress> step = Progress::kNeedMore;
      std::string line;
      if (want_header) {
        step = decoder.Decode(&header);
        line = Describe(header) + " ";
      } else {
        // A view into header, which stays valid because header is not decoded into again until
        // this argument is finished.
        std::string_view method = header.GetString("ServiceMethod");
        const StructSchema* schema = method == "Handler.GetTelemetryHandler"     ? &kGetHealthReq
                                     : method == "Handler.TelemetryOptInHandler" ? &kOptInReq
                                     : method == "Handler.UpdateAgentConfig"     ? &kAgtPelInfo
                                                                                 : nullptr;
        if (schema != nullptr) {
          // A new record for each attempt loses nothing: a step that needs more consumes no
          // observable input, so the next attempt starts at the same value.
          Record argument(*schema);
          step = decoder.Decode(&argument);
          line = Describe(argument) + "\n";
        } else {
          step = decoder.Skip();
          line = "skipped\n";
        }
      }
      if (!step.ok()) return transcript + Outcome(step);
      // The line was built before the step was checked. Here it describes a record the decoder has
      // not filled, so it is dropped along with the step.
      if (*step == Progress::kNeedMore) break;
      transcript += line;
      want_header = !want_header;
    }
  }
  // Marks a stream that stops in the middle of a value. EveryPrefixOfACapturedStreamWaitsForMore
  // strips exactly these nine characters, so the text and that length have to change together.
  if (decoder.buffered() != 0) transcript += "left over";
  return transcript;
}

// The peer's side of a reply stream: each header, then the reply record, or
// a skipped body after an error.
std::string ReadReplies(std::string_view stream, size_t chunk) {
  Limits limits;
  // 64 MiB in place of the default 1 MiB, as for a client that reads collected documents.
  limits.max_message_bytes = 64 << 20;
  Decoder decoder(limits);
  std::string transcript;
  Record header(kResponse);
  bool want_header = true;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    decoder.Feed(stream.substr(at, chunk));
    for (;;) {
      base::Result<Progress> step = Progress::kNeedMore;
      std::string line;
      if (want_header) {
        step = decoder.Decode(&header);
        line = Describe(header) + " ";
      } else if (header.GetString("Error").empty()) {
        Record reply(kRPCResp);
        step = decoder.Decode(&reply);
        line = Describe(reply) + "\n";
      } else {
        step = decoder.Skip();
        line = "skipped\n";
      }
      if (!step.ok()) return transcript + Outcome(step);
      if (*step == Progress::kNeedMore) break;
      transcript += line;
      want_header = !want_header;
    }
  }
  if (decoder.buffered() != 0) transcript += "left over";
  return transcript;
}

// The recorded streams are part of the tree: a missing one fails the test.
#define LOAD_VECTOR(var, name)                                                          \
  std::string var;                                                                      \
  {                                                                                     \
    std::optional<std::string> loaded = ReadVector(name);                               \
    if (!loaded) FAIL() << "cannot read the recorded stream " << VectorDir() << (name); \
    var = std::move(*loaded);                                                           \
  }

// --------------------------------------------------- captured requests

struct RequestCase {
  // Stem of the recorded file; the tests append .c2s.bin for the request direction.
  const char* scenario;
  const char* transcript;
};

const char kCollect[] =
    "Request{ServiceMethod:Handler.GetTelemetryHandler Seq:0} GetHealthReq{RunID:1}\n";
const char kOptIn[] =
    "Request{ServiceMethod:Handler.TelemetryOptInHandler Seq:0} OptInReq{OptInInfo:yes}\n";
// The second call can be read only if skipping the first argument stopped exactly at its end and
// left the decoder's types intact.
const char kUnknownMethod[] =
    "Request{ServiceMethod:Handler.NoSuchMethod Seq:0} skipped\n"
    "Request{ServiceMethod:Handler.UpdateAgentConfig Seq:1} "
    "AgtPelInfo{Asi:AgtSpecInfo{AgtPort:8001}}\n";

// The three collect scenarios share one transcript because they ask for the same thing and differ
// only in the reply.
const RequestCase kRequestCases[] = {
    {"collect_doc", kCollect},
    {"collect_empty", kCollect},
    {"collect_error", kCollect},
    {"optin_ok", kOptIn},
    {"optin_fail", kOptIn},
    {"port_update",
     "Request{ServiceMethod:Handler.UpdateAgentConfig Seq:0} "
     "AgtPelInfo{Asi:AgtSpecInfo{AgtPort:8001}}\n"},
    {"unknown_method", kUnknownMethod},
    {"unknown_method_fresh_server", kUnknownMethod},
    {"illformed", "Request{ServiceMethod:GetTelemetryHandler Seq:0} skipped\n"},
    {"badservice", "Request{ServiceMethod:NoSuchService.GetTelemetryHandler Seq:0} skipped\n"},
    {"two_calls",
     "Request{ServiceMethod:Handler.TelemetryOptInHandler Seq:0} OptInReq{OptInInfo:yes}\n"
     "Request{ServiceMethod:Handler.TelemetryOptInHandler Seq:1} OptInReq{OptInInfo:yes}\n"},
};

TEST(GobTest, DecodesCapturedRequestStreamsWhateverThePieces) {
  for (const RequestCase& c : kRequestCases) {
    LOAD_VECTOR(stream, std::string(c.scenario) + ".c2s.bin");
    // The whole stream at once, then single bytes, then sevens, so that pieces end inside counts,
    // lengths and texts. The transcript must not depend on where the cuts fall.
    for (size_t chunk : {stream.size(), size_t{1}, size_t{7}}) {
      EXPECT_EQ(ServeRequests(stream, chunk), c.transcript) << c.scenario << " chunk " << chunk;
    }
  }
}

TEST(GobTest, EveryPrefixOfACapturedStreamWaitsForMore) {
  for (const RequestCase& c : kRequestCases) {
    LOAD_VECTOR(stream, std::string(c.scenario) + ".c2s.bin");
    std::string full = c.transcript;
    for (size_t n = 0; n < stream.size(); ++n) {
      std::string partial = ServeRequests(stream.substr(0, n), 1);
      // After the marker is removed, what remains must be a leading part of the full transcript.
      // An error text would fail that comparison, so this also proves that a cut stream is never
      // taken for a broken one.
      if (partial.ends_with("left over")) partial.resize(partial.size() - 9);
      // Only whole calls, and never an error: the rest may still come.
      EXPECT_EQ(full.compare(0, partial.size(), partial), 0)
          << c.scenario << " cut at " << n << ": " << partial;
    }
  }
}

TEST(GobTest, AlteredBytesGiveErrorsNotCrashes) {
  for (const RequestCase& c : kRequestCases) {
    LOAD_VECTOR(stream, std::string(c.scenario) + ".c2s.bin");
    for (size_t i = 0; i < stream.size(); ++i) {
      // The values sit at the edges of the integer encoding: 0x00 ends structs, 0x7f is the
      // largest one-byte integer, 0xff announces one following byte, 0xf8 the maximum of eight,
      // and 0x80 claims 128 of them.
      for (int value : {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xff}) {
        std::string altered = stream;
        altered[i] = static_cast<char>(value);
        // Reset after the altered copy is made, so that only the decoder's side is measured.
        g_largest_allocation = 0;
        (void)ServeRequests(altered, altered.size());
        // The transcript is ignored because an altered stream may still decode. A forged length
        // that drove an allocation would show up here. In the thread sanitizer build nothing is
        // counted, the record stays 0 and the check passes trivially.
        EXPECT_LT(g_largest_allocation.load(), 4096u) << c.scenario << " byte " << i;
      }
    }
  }
}

// ---------------------------------------------------- captured replies

struct Reply {
  const char* method;
  uint64_t seq;
  const char* error;  // non-empty: the body is the placeholder
  // From here on the members fill an RPCResp and are read only when error is empty. Their defaults
  // let a row stop early, as the port_update row does after its empty error.
  bool err = false;
  const char* code = "";
  const char* message = "";
  int64_t resp_code = 0;
  bool with_document = false;  // JsonBytes from the manifest
};

struct ReplyCase {
  const char* scenario;
  bool fresh_server;  // types numbered in order of first use on the stream
  // Replies in the order they go out on one stream, so a later one relies on definitions sent with
  // an earlier one.
  std::vector<Reply> replies;
};

const std::vector<ReplyCase>& ReplyCases() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // process ends.
  static const auto* cases = new std::vector<ReplyCase>{
      {"collect_doc", false, {{"Handler.GetTelemetryHandler", 0, "", false, "", "", 200, true}}},
      {"collect_empty", false, {{"Handler.GetTelemetryHandler", 0, "", false, "", "", 200}}},
      {"collect_error",
       false,
       {{"Handler.GetTelemetryHandler", 0, "open data/: no such file or directory"}}},
      {"optin_ok", false, {{"Handler.TelemetryOptInHandler", 0, "", false, "", "", 200}}},
      {"optin_fail",
       false,
       {{"Handler.TelemetryOptInHandler", 0, "", true, "ErrOpeningTelConf",
         "Error while reading the telemetry conf file", 500}}},
      {"port_update", false, {{"Handler.UpdateAgentConfig", 0, ""}}},
      {"unknown_method",
       false,
       {{"Handler.NoSuchMethod", 0, "rpc: can't find method Handler.NoSuchMethod"},
        {"Handler.UpdateAgentConfig", 1, ""}}},
      {"unknown_method_fresh_server",
       true,
       {{"Handler.NoSuchMethod", 0, "rpc: can't find method Handler.NoSuchMethod"},
        {"Handler.UpdateAgentConfig", 1, ""}}},
      {"illformed",
       false,
       {{"GetTelemetryHandler", 0, "rpc: service/method request ill-formed: GetTelemetryHandler"}}},
      {"badservice",
       false,
       {{"NoSuchService.GetTelemetryHandler", 0,
         "rpc: can't find service NoSuchService.GetTelemetryHandler"}}},
      {"two_calls",
       false,
       {{"Handler.TelemetryOptInHandler", 0, "", false, "", "", 200},
        {"Handler.TelemetryOptInHandler", 1, "", false, "", "", 200}}},
  };
  return *cases;
}

Record ResponseRecord(const Reply& reply) {
  Record header(kResponse);
  header.SetString("ServiceMethod", reply.method);
  header.SetUint("Seq", reply.seq);
  // An empty error is a zero field, so the encoder leaves it out and a successful header carries
  // only the method and, when not 0, the sequence number.
  header.SetString("Error", reply.error);
  return header;
}

Record RPCRespRecord(const Reply& reply, std::string_view document) {
  Record body(kRPCResp);
  body.SetBool("Err", reply.err);
  body.SetString("HttpErrorCode", reply.code);
  body.SetString("HttpErrorMessage", reply.message);
  body.SetInt("HttpRespCode", reply.resp_code);
  // Only a view is kept, so document has to outlive the returned record. The callers hold it in a
  // local that lives through the whole case.
  if (reply.with_document) body.SetStringRef("JsonBytes", document);
  return body;
}

TEST(GobTest, EncodesCapturedReplyStreamsByteForByte) {
  LOAD_VECTOR(manifest, "manifest.jsonl");
  for (const ReplyCase& c : ReplyCases()) {
    LOAD_VECTOR(expected, std::string(c.scenario) + ".s2c.bin");
    std::string document = ManifestJsonBytes(manifest, c.scenario);
    // One encoder per case, since ids and the set of definitions already sent belong to a stream.
    // The second reply of two_calls must therefore come out without definitions.
    Encoder encoder;
    if (!c.fresh_server) {
      // A server that has answered before numbers its types 65 Response,
      // 66 RPCResp, 67 placeholder, whatever this stream needs first.
      encoder.AssignIds(kResponse);
      encoder.AssignIds(kRPCResp);
    }
    std::string out;
    for (const Reply& reply : c.replies) {
      encoder.Encode(ResponseRecord(reply), &out);
      if (*reply.error != '\0') {
        // With ids assigned up front the placeholder gets 67 here. In the fresh server case it is
        // the second type used, so it takes 66 and the RPCResp of the next reply gets 67.
        encoder.Encode(Record(kPlaceholder), &out);
      } else {
        encoder.Encode(RPCRespRecord(reply, document), &out);
      }
    }
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(out), ToHex(expected)) << c.scenario;
  }
}

TEST(GobTest, ReadsCapturedReplyStreamsAsAClient) {
  LOAD_VECTOR(manifest, "manifest.jsonl");
  for (const ReplyCase& c : ReplyCases()) {
    LOAD_VECTOR(stream, std::string(c.scenario) + ".s2c.bin");
    std::string document = ManifestJsonBytes(manifest, c.scenario);
    // The expected transcript comes from the same rows the encoding test uses, so a wrong row
    // shows up in both directions.
    std::string want;
    for (const Reply& reply : c.replies) {
      want += Describe(ResponseRecord(reply)) + " ";
      want += *reply.error != '\0' ? "skipped\n" : Describe(RPCRespRecord(reply, document)) + "\n";
    }
    for (size_t chunk : {stream.size(), size_t{1}, size_t{13}}) {
      EXPECT_EQ(ReadReplies(stream, chunk), want) << c.scenario << " chunk " << chunk;
    }
  }
}

TEST(GobTest, ClientSeesTheCollectedDocument) {
  LOAD_VECTOR(manifest, "manifest.jsonl");
  LOAD_VECTOR(stream, "collect_doc.s2c.bin");
  std::string document = ManifestJsonBytes(manifest, "collect_doc");
  // A failed lookup gives an empty text. Checking the length first reports that as a manifest
  // problem rather than as a decoding error.
  ASSERT_EQ(document.size(), 304u);
  Decoder decoder;
  decoder.Feed(stream);
  Record header(kResponse);
  Record reply(kRPCResp);
  ASSERT_EQ(Outcome(decoder.Decode(&header)), "done");
  ASSERT_EQ(Outcome(decoder.Decode(&reply)), "done");
  // The transcript tests see only the length of JsonBytes; this compares its contents.
  EXPECT_EQ(reply.GetString("JsonBytes"), document);
  EXPECT_EQ(reply.GetInt("HttpRespCode"), 200);
}

TEST(GobTest, SecondUseOfATypeCarriesNoDefinition) {
  Encoder encoder;
  std::string first;
  std::string second;
  Record reply(kRPCResp);
  reply.SetInt("HttpRespCode", 200);
  encoder.Encode(reply, &first);
  encoder.Encode(reply, &second);
  // Seven bytes follow the count: ff 82 is type id 65, 05 steps to HttpRespCode, fe 01 90 is 400,
  // the folded form of 200, and 00 ends the struct.
  EXPECT_EQ(ToHex(second), "07 ff 82 05 fe 01 90 00");
  // The first output ends with the same message, count byte included, hence 8 bytes. Whatever
  // precedes it there is the definition.
  EXPECT_EQ(ToHex(first.substr(first.size() - 8)), ToHex(second));
}

// Long byte fields can be left where they are and written from there: the
// output with the splices put back is what the copying Encode writes.
TEST(GobTest, SplicedEncodingEqualsTheCopyingOne) {
  const std::string document(200000, 'd');
  const std::string message(70000, 'm');
  // Chosen around the two lengths: 1 and 65536 splice both texts, 100000 only the document, and 1
  // << 30 neither.
  for (size_t min_splice : {size_t{1}, size_t{65536}, size_t{100000}, size_t{1} << 30}) {
    SCOPED_TRACE(min_splice);
    Encoder copying;
    Encoder splicing;
    // Encode appends, and splice offsets count from the start of the output, not from where the
    // call began. Starting with other bytes makes a relative offset fail.
    const std::string earlier = "earlier bytes";
    std::string expected = earlier;
    std::string out = earlier;
    std::vector<Splice> splices;
    Record reply(kRPCResp);
    reply.SetInt("HttpRespCode", 200);
    reply.SetString("HttpErrorMessage", message);  // owned by the record
    reply.SetStringRef("JsonBytes", document);     // borrowed
    for (int round = 0; round < 2; ++round) {      // with and without definitions
      copying.Encode(reply, &expected);
      splicing.Encode(reply, &out, min_splice, &splices);
    }
    std::string joined;
    size_t at = 0;
    for (const Splice& s : splices) {
      // Offsets must not go backwards, or the pieces could not be joined in a single pass.
      ASSERT_GE(s.offset, at);
      joined.append(out, at, s.offset - at);
      joined.append(s.bytes);
      // Moves to the offset and not beyond it, because the spliced bytes are absent from out and
      // the next byte to copy is the one found at that offset.
      at = s.offset;
    }
    joined.append(out, at);
    EXPECT_TRUE(joined == expected);  // (too long to print)
    // Two rounds double the splices per record: 4 when both texts qualify, 2 when only the
    // 200000-byte document does, and 0 above that.
    size_t expected_splices = min_splice <= 70000 ? 4 : (min_splice <= 200000 ? 2 : 0);
    EXPECT_EQ(splices.size(), expected_splices);
    for (const Splice& s : splices) {
      // Equal pointers show that a splice refers to the original storage, whether borrowed or
      // owned by the record, and not to a copy.
      EXPECT_TRUE(s.bytes.data() == document.data() ||
                  s.bytes.data() == reply.GetString("HttpErrorMessage").data());
    }
  }
}

// A source that lends `text` at most `step` bytes per piece, all ready.
class TextSource : public base::ByteSource {
 public:
  TextSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  size_t size() const override { return text_.size(); }
  // Hands out the smallest of the caller's maximum, the step and what is left, then advances. Once
  // the text is used up the piece is empty, which readers take as the end. The callback is unused
  // because the bytes are always ready, and the views stay valid as long as the source does.
  Piece Next(size_t max, std::function<void()>) override {
    const size_t n = std::min({max, step_, text_.size() - at_});
    Piece piece{{text_.data() + at_, n}};
    at_ += n;
    return piece;
  }

 private:
  const std::string text_;
  const size_t step_;
  size_t at_ = 0;
};

// A streamed field goes on the wire as the same bytes as the text: copied
// out of the source by the copying Encode, left as a splice by the other
// (whatever its length); an empty source is a zero field, left out.
TEST(GobTest, StreamedFieldsEncodeAsTheirBytes) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{300}, size_t{200000}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    // Varies every seventh character so that a lost, repeated or misplaced piece changes the text;
    // a run of one letter would hide it.
    for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('a' + i % 26);
    Record plain(kRPCResp);
    plain.SetInt("HttpRespCode", 200);
    plain.SetString("JsonBytes", text);
    std::string expected;
    // Each encoding uses a new encoder, so all of them include the definition and number the type
    // 65. With a shared one the later outputs would lack the definition and could not be equal.
    Encoder().Encode(plain, &expected);

    Record copied(kRPCResp);
    copied.SetInt("HttpRespCode", 200);
    copied.SetStream("JsonBytes", std::make_shared<TextSource>(text, 1000));
    EXPECT_EQ(copied.GetString("JsonBytes"), "");
    std::string out;
    Encoder().Encode(copied, &out);
    EXPECT_TRUE(out == expected);

    Record spliced(kRPCResp);
    spliced.SetInt("HttpRespCode", 200);
    // A source is read only once, so the spliced record needs its own rather than the one drained
    // above.
    auto source = std::make_shared<TextSource>(text, 4096);
    spliced.SetStream("JsonBytes", source);
    std::vector<Splice> splices;
    out.clear();
    Encoder().Encode(spliced, &out, size_t{1} << 30, &splices);
    // The threshold of 1 << 30 is far above every length here, so a splice appears only because
    // the field is streamed.
    ASSERT_EQ(splices.size(), length > 0 ? 1u : 0u);
    if (length == 0) {
      EXPECT_TRUE(out == expected);
      continue;
    }
    EXPECT_EQ(splices[0].source, source.get());
    EXPECT_EQ(splices[0].size(), length);
    std::string streamed;
    for (;;) {
      // Asks for more than the source's step, so pieces are at most 4096 bytes and the longest
      // text takes 49 of them.
      const base::ByteSource::Piece piece = splices[0].source->Next(5000, nullptr);
      if (piece.bytes.empty()) break;
      streamed.append(piece.bytes.data(), piece.bytes.size());
    }
    out.insert(splices[0].offset, streamed);
    EXPECT_TRUE(out == expected);
  }
}

TEST(GobTest, NestedStructsAreDefinedOuterFirstAndAlwaysWritten) {
  // The argument of the agent port call as the peer sends it.
  Encoder encoder;
  // Takes id 65 without writing anything, so AgtPelInfo becomes 66 (ff 84) and AgtSpecInfo 67 (ff
  // 86), as in the expected bytes below.
  encoder.AssignIds(kRequest);
  std::string out;
  Record argument(kAgtPelInfo);
  argument.MutableStruct("Asi")->SetString("AgtPort", "8001");
  encoder.Encode(argument, &out);
  // Outer definition, nested definition, value. In the value, 0b counts 11 bytes, ff 84 is the
  // type, the first 01 selects Asi and the second AgtPort, 04 is the length of 8001, and the two
  // zero bytes end the inner and the outer struct.
  EXPECT_EQ(ToHex(out),
            "21 ff 83 03 01 01 0a 41 67 74 50 65 6c 49 6e 66 6f 01 ff 84 00 "
            "01 01 01 03 41 73 69 01 ff 86 00 00 00 "
            "25 ff 85 03 01 01 0b 41 67 74 53 70 65 63 49 6e 66 6f 01 ff 86 00 "
            "01 01 01 07 41 67 74 50 6f 72 74 01 0c 00 00 00 "
            "0b ff 84 01 01 04 38 30 30 31 00 00");
  out.clear();
  encoder.Encode(Record(kAgtPelInfo), &out);
  // With nothing set, Asi is still announced by 01 and closed by its own zero byte, unlike a zero
  // scalar, which would be missing.
  EXPECT_EQ(ToHex(out), "05 ff 84 01 00 00");
}

// Every kind survives a round trip, including the extremes of each.
TEST(GobTest, EveryKindRoundTrips) {
  const StructSchema inner{"Inner", {{"B", Kind::kBool}}};
  // The encoder knows schemas by address, so both are declared before it and outlive it.
  const StructSchema all{"All",
                         {{"B", Kind::kBool},
                          {"I", Kind::kInt},
                          {"U", Kind::kUint},
                          {"F", Kind::kFloat},
                          {"S", Kind::kString},
                          {"Y", Kind::kBytes},
                          {"X", Kind::kInterface},
                          {"N", Kind::kStruct, &inner}}};
  struct Values {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    std::string s;
  };
  // The first row sends mostly absent fields. The others reach the ends of the integer ranges, a
  // length that needs more than one byte (300), and a text containing a zero byte, which needs an
  // explicit size.
  const Values kCases[] = {
      {false, 0, 0, 0.0, ""},
      {true, -1, 1, 1.5, "x"},
      {true, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -0.0,
       std::string(300, 'a')},
      {false, std::numeric_limits<int64_t>::max(), 128, 1e300, std::string("\0\xff", 2)},
  };
  // One pair serves all rows, so from the second on the value arrives without definitions and the
  // decoder must remember the first ones.
  Encoder encoder;
  Decoder decoder;
  for (const Values& v : kCases) {
    Record record(all);
    record.SetBool("B", v.b);
    record.SetInt("I", v.i);
    record.SetUint("U", v.u);
    record.SetFloat("F", v.f);
    record.SetString("S", v.s);
    record.SetStringRef("Y", v.s);
    // The opposite of the outer B, so a mix-up between the two fields of the same name would be
    // noticed.
    record.MutableStruct("N")->SetBool("B", !v.b);
    std::string out;
    encoder.Encode(record, &out);
    decoder.Feed(out);
    Record back(all);
    ASSERT_EQ(Outcome(decoder.Decode(&back)), "done");
    EXPECT_EQ(Describe(back), Describe(record));
    // Bits are compared because -0.0 equals 0.0 as a number. This also requires -0.0 to be sent
    // and not dropped as a zero field.
    EXPECT_EQ(std::bit_cast<uint64_t>(back.GetFloat("F")), std::bit_cast<uint64_t>(v.f));
    EXPECT_EQ(back.GetString("Y"), v.s);
  }
}

TEST(GobTest, FloatsTravelByteReversed) {
  const StructSchema schema{"F", {{"F", Kind::kFloat}}};
  Record record(schema);
  record.SetFloat("F", 1.5);
  Encoder encoder;
  encoder.AssignIds(schema);
  std::string out;
  encoder.Encode(record, &out);
  // As another encoder of the format writes 1.5.
  EXPECT_EQ(ToHex(out.substr(out.size() - 8)), "07 ff 82 01 fe f8 3f 00");
}

// ------------------------------------- values recorded from a Go encoder

// Streams written by a Go program with its standard encoder, one encoder per
// stream (ids are numbered per process, so they do not start at 65).
struct ForeignCase {
  const char* name;
  const char* hex;
  // Top-level values in the stream, not messages: definitions add messages, and one value may span
  // several.
  int values;
};

// In the last entry, 06 0c 00 03 61 62 63 reads as six bytes, type id 6, the zero delta of a value
// that is not a struct, length 3 and the text abc. The 0 after it is sent in full, because zero
// values are left out only as struct fields.
const ForeignCase kForeignCases[] = {
    // Outer{A "a", I any = Inner{X 1, N Nested{S "s"}}, B 2}, twice: the
    // definitions of Inner and Nested travel inside the first value, which
    // spans three messages.
    {"interface of a new struct type",
     "25 ff 81 03 01 01 05 4f 75 74 65 72 01 ff 82 00 01 03 01 01 41 01 0c 00 01 01 49 01 10 00 "
     "01 01 42 01 04 00 00 00 31 ff 82 01 01 61 01 0a 6d 61 69 6e 2e 49 6e 6e 65 72 ff 83 03 01 "
     "01 05 49 6e 6e 65 72 01 ff 84 00 01 02 01 01 58 01 04 00 01 01 4e 01 ff 86 00 00 00 1a ff "
     "85 03 01 01 06 4e 65 73 74 65 64 01 ff 86 00 01 01 01 01 53 01 0c 00 00 00 0e ff 84 08 01 "
     "02 01 01 01 73 00 00 01 04 00 1f ff 82 01 01 61 01 0a 6d 61 69 6e 2e 49 6e 6e 65 72 ff 84 "
     "08 01 02 01 01 01 73 00 00 01 04 00",
     2},
    // Outer{A "b", I any = "hi", B 3}.
    {"interface of a basic type",
     "25 ff 81 03 01 01 05 4f 75 74 65 72 01 ff 82 00 01 03 01 01 41 01 0c 00 01 01 49 01 10 00 "
     "01 01 42 01 04 00 00 00 16 ff 82 01 01 62 01 06 73 74 72 69 6e 67 0c 04 00 02 68 69 01 06 "
     "00",
     1},
    // List{L []any{nil, 5, Inner{X 7}}}.
    {"slice of interfaces",
     "19 ff 87 03 01 01 04 4c 69 73 74 01 ff 88 00 01 01 01 01 4c 01 ff 8a 00 00 00 1c ff 89 02 "
     "01 01 0e 5b 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d 01 ff 8a 00 01 10 00 00 38 ff 88 01 03 "
     "00 03 69 6e 74 04 02 00 0a 0a 6d 61 69 6e 2e 49 6e 6e 65 72 ff 83 03 01 01 05 49 6e 6e 65 "
     "72 01 ff 84 00 01 02 01 01 58 01 04 00 01 01 4e 01 ff 86 00 00 00 1a ff 85 03 01 01 06 4e "
     "65 73 74 65 64 01 ff 86 00 01 01 01 01 53 01 0c 00 00 00 09 ff 84 05 01 0e 01 00 00 00",
     1},
    // Stamp{T time.Time (a GobEncoder), U 9}.
    {"marshaler field",
     "20 ff 8b 03 01 01 05 53 74 61 6d 70 01 ff 8c 00 01 02 01 01 54 01 ff 8e 00 01 01 55 01 06 "
     "00 00 00 10 ff 8d 05 01 01 04 54 69 6d 65 01 ff 8e 00 00 00 16 ff 8c 01 0f 01 00 00 00 0e "
     "dd 73 ba 40 00 00 00 00 ff ff 01 09 00",
     1},
    // Node{V 1, Next &Node{V 2, Next &Node{V 3}}}: a type that names itself.
    {"recursive type",
     "22 ff 8f 03 01 01 04 4e 6f 64 65 01 ff 90 00 01 02 01 01 56 01 04 00 01 04 4e 65 78 74 01 "
     "ff 90 00 00 00 0d ff 90 01 02 01 01 04 01 01 06 00 00 00",
     1},
    // Many{M map[string][]int, A [2]bool, F 1.5, C complex(1, -2), By []byte}.
    {"map array float complex bytes",
     "33 ff 91 03 01 01 04 4d 61 6e 79 01 ff 92 00 01 05 01 01 4d 01 ff 96 00 01 01 41 01 ff 98 "
     "00 01 01 46 01 08 00 01 01 43 01 0e 00 01 02 42 79 01 0a 00 00 00 21 ff 95 04 01 01 10 6d "
     "61 70 5b 73 74 72 69 6e 67 5d 5b 5d 69 6e 74 01 ff 96 00 01 0c 01 ff 94 00 00 0c ff 93 02 "
     "01 02 ff 94 00 01 04 00 00 17 ff 97 01 01 01 07 5b 32 5d 62 6f 6f 6c 01 ff 98 00 01 02 01 "
     "04 00 00 1c ff 92 01 01 01 6b 02 02 04 01 02 01 00 01 fe f8 3f 01 fe f0 3f ff c0 01 02 01 "
     "02 00",
     1},
    // Top-level "abc", 0, map[int]string{1: "x"}, []string{"p", "q"}.
    {"singletons",
     "06 0c 00 03 61 62 63 03 04 00 00 0e ff 99 04 01 02 ff 9a 00 01 04 01 0c 00 00 07 ff 9a 00 "
     "01 02 01 78 0c ff 9b 02 01 02 ff 9c 00 01 0c 00 00 08 ff 9c 00 02 01 70 01 71",
     4},
};

TEST(GobTest, SkipsValuesOfEveryKindAGoPeerCanSend) {
  for (const ForeignCase& c : kForeignCases) {
    std::string stream = Hex(c.hex);
    for (size_t chunk : {stream.size(), size_t{1}}) {
      Decoder decoder;
      int done = 0;
      for (size_t at = 0; at < stream.size(); at += chunk) {
        decoder.Feed(stream.substr(at, chunk));
        for (;;) {
          base::Result<Progress> step = decoder.Skip();
          ASSERT_TRUE(step.ok()) << c.name << ": " << step.status().message();
          if (*step == Progress::kNeedMore) break;
          ++done;
        }
      }
      // Feeding byte by byte and still reaching the same count shows that no value is reported
      // early or twice.
      EXPECT_EQ(done, c.values) << c.name << " chunk " << chunk;
      EXPECT_EQ(decoder.buffered(), 0u) << c.name;
    }
  }
}

TEST(GobTest, DecodesKnownFieldsAroundAnInterfaceItSkips) {
  // Lists the fields in another order than the sender and lacks I, so the match has to go by name
  // and the interface has to be skipped. The second value uses types that were defined only inside
  // the interface skipped in the first.
  const StructSchema outer{"Outer", {{"B", Kind::kInt}, {"A", Kind::kString}}};
  std::string stream = Hex(kForeignCases[0].hex);
  Decoder decoder;
  decoder.Feed(stream);
  for (int i = 0; i < 2; ++i) {
    Record record(outer);
    ASSERT_EQ(Outcome(decoder.Decode(&record)), "done");
    EXPECT_EQ(Describe(record), "Outer{B:2 A:a}");
  }
}

// -------------------------------------------------- type mismatches

TEST(GobTest, MismatchedValueIsSkippedAndTheStreamGoesOn) {
  const std::string request_def = Msg(DefStruct(65, "Request", {{"ServiceMethod", 6}, {"Seq", 3}}));
  // Follows the bad value in each case. It uses type 65, defined before that value, so reading it
  // proves both the position in the stream and the earlier definitions survived.
  const std::string good = Msg(I(65) + "\x01" + S("Handler.X") + "\x01\x05" + kZero);
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
    const StructSchema* into = &kRequest;
  };
  // The messages name the kind the schema wants in parentheses. A field is given under the
  // sender's type name, as in R.ServiceMethod, while a mismatch of the whole value names the
  // receiver's Request.
  const Case kCases[] = {
      {"int sent for uint",
       Msg(DefStruct(66, "Request", {{"ServiceMethod", 6}, {"Seq", 2}})) +
           Msg(I(66) + "\x02\x04" + kZero),
       "gob: wrong type (uint) for received field Request.Seq"},
      {"bytes sent for string",
       Msg(DefStruct(66, "R", {{"ServiceMethod", 5}})) + Msg(I(66) + "\x01" + S("x") + kZero),
       "gob: wrong type (string) for received field R.ServiceMethod"},
      {"no field in common",
       Msg(DefStruct(66, "Other", {{"X", 6}})) + Msg(I(66) + "\x01" + S("x") + kZero),
       "gob: type mismatch: no fields matched compiling decoder for Request"},
      {"a slice where a struct belongs",
       Msg(DefStruct(66, "AgtPelInfo", {{"Asi", 67}})) + Msg(DefSlice(67, 6)) +
           Msg(I(66) + "\x01\x01" + S("x") + kZero),
       "gob: wrong type (struct) for received field AgtPelInfo.Asi", &kAgtPelInfo},
      {"a text, not a struct", Msg(I(6) + kZero + S("abc")),
       "gob: type mismatch: no struct received for Request"},
  };
  for (const Case& c : kCases) {
    Decoder decoder;
    decoder.Feed(request_def + c.stream + good);
    Record target(*c.into);
    target.Clear();
    // Leaves a non-zero value in the target, so the check below can tell a cleared record from an
    // untouched one.
    if (c.into == &kRequest) target.SetUint("Seq", 9);
    EXPECT_EQ(Outcome(decoder.Decode(&target)), std::string("error: ") + c.error) << c.name;
    EXPECT_TRUE(decoder.healthy()) << c.name;
    EXPECT_EQ(Describe(target), Describe(Record(*c.into))) << c.name;
    Record header(kRequest);
    EXPECT_EQ(Outcome(decoder.Decode(&header)), "done") << c.name;
    EXPECT_EQ(Describe(header), "Request{ServiceMethod:Handler.X Seq:5}") << c.name;
  }
}

TEST(GobTest, EmptyPlaceholderDecodesAsAZeroRecord) {
  Decoder decoder;
  // A sender type with no fields at all is accepted, unlike one whose fields all have names the
  // schema lacks, which is a mismatch.
  decoder.Feed(Msg(DefStruct(67, "", {})) + Msg(I(67) + kZero));
  Record reply(kRPCResp);
  // Decoding must reset this, since the value that arrives mentions no field.
  reply.SetInt("HttpRespCode", 5);
  ASSERT_EQ(Outcome(decoder.Decode(&reply)), "done");
  EXPECT_EQ(reply.GetInt("HttpRespCode"), 0);
}

TEST(GobTest, NonNilInterfaceIsAMismatch) {
  // RPCResp whose HttpOrigErr holds a string.
  const std::string def = Msg(DefStruct(66, "RPCResp", {{"HttpOrigErr", 8}, {"HttpRespCode", 2}}));
  // An interface value is the name of its type, the type id, a byte count and the value. The count
  // 4 covers the zero delta and the three bytes of "hi" with its length. The last pair sets
  // HttpRespCode to 2.
  const std::string value =
      Msg(I(66) + "\x01" + S("string") + I(6) + "\x04" + kZero + S("hi") + "\x01\x04" + kZero);
  Decoder decoder;
  // The second value reaches HttpRespCode by delta 2, because deltas follow the sender's
  // definition, where it is the second field, and not the schema, where it is the fifth.
  decoder.Feed(def + value + Msg(I(66) + "\x02\x04" + kZero));
  Record reply(kRPCResp);
  EXPECT_EQ(Outcome(decoder.Decode(&reply)),
            "error: gob: non-nil interface value for field HttpOrigErr");
  EXPECT_TRUE(decoder.healthy());
  ASSERT_EQ(Outcome(decoder.Decode(&reply)), "done");
  EXPECT_EQ(reply.GetInt("HttpRespCode"), 2);
}

// ---------------------------------------------------------- hostile input

enum class Op { kDecodeRequest, kSkip };

struct HostileCase {
  const char* name;
  std::string stream;
  Op op;
  const char* outcome;  // "done", "need more" or a part of the error text
  // The decoder's defaults unless a case needs tighter bounds.
  Limits limits = Limits();
};

// Builds streams that each break one rule, next to a few neighbours that keep it and must end in
// "done" or "need more". The messages are assembled from the wire helpers because the encoder
// cannot produce them.
std::vector<HostileCase> HostileCases() {
  const std::string request_def = Msg(DefStruct(65, "Request", {{"ServiceMethod", 6}, {"Seq", 3}}));
  const std::string self_struct = Msg(DefStruct(65, "Node", {{"Next", 65}}));
  const std::string iface_struct = Msg(DefStruct(65, "Holder", {{"I", 8}}));
  // Several cases sit right at a limit: a count of 1 << 20 is accepted and waits for its bytes,
  // while one more is refused. The delta of 2^64 - 1 after the first field would wrap around to a
  // position before it, and the all-ones type id is the most negative integer, whose negation does
  // not fit.
  std::vector<HostileCase> cases = {
      {"giant message count", Hex("f8 7f ff ff ff ff ff ff ff"), Op::kSkip, "exceeds the limit"},
      {"message count over the limit", U((1 << 20) + 1), Op::kSkip, "exceeds the limit"},
      {"message count of nine bytes", Hex("f7 01 02 03 04 05 06 07 08 09"), Op::kSkip,
       "bad message length"},
      {"empty message", kZero, Op::kSkip, "empty message"},
      {"count promises more than arrives", Hex("05 ff 82 01"), Op::kSkip, "need more"},
      {"largest message announced, little sent", U(1 << 20) + Hex("ff 82 01"), Op::kSkip,
       "need more"},
      {"value of a type never defined", Msg(I(65) + kZero), Op::kSkip, "unknown type id 65"},
      {"value of type id 0", Msg(kZero), Op::kSkip, "type id 0"},
      {"value of a reserved id", Msg(I(12) + kZero + kZero), Op::kSkip, "unknown type id 12"},
      {"type id of the most negative int", Msg(U(std::numeric_limits<uint64_t>::max())), Op::kSkip,
       "bad type id"},
      {"definition of a predefined id", Msg(DefStruct(8, "X", {})), Op::kSkip,
       "reserved type id 8"},
      {"duplicate definition", Msg(DefStruct(65, "A", {})) + Msg(DefStruct(65, "A", {})),
       Op::kSkip, "duplicate type id 65"},
      {"definition without a kind", Msg(I(-65) + kZero), Op::kSkip, "exactly one kind"},
      {"definition with two kinds",
       Msg(I(-65) + "\x02\x01\x02" + I(65) + std::string("\x00\x01", 2) + I(2) + kZero +
           "\x01\x01\x02" + I(65) + kZero + kZero + kZero),
       Op::kSkip, "exactly one kind"},
      {"definition field out of range", Msg(I(-65) + "\x08" + kZero), Op::kSkip, "out of range"},
      {"absurd field count",
       Msg(I(-65) + "\x03\x01\x02" + I(65) + kZero + "\x01" + U(uint64_t{1} << 62) + kZero + kZero),
       Op::kSkip, "too many fields"},
      {"field count beyond the message",
       Msg(I(-65) + "\x03\x01\x02" + I(65) + kZero + "\x01" + U(200) + kZero + kZero), Op::kSkip,
       "runs past the message"},
      {"field names repeated", Msg(DefStruct(65, "A", {{"X", 2}, {"X", 3}})), Op::kSkip,
       "same name"},
      {"field of a reserved type", Msg(DefStruct(65, "A", {{"X", 12}})), Op::kSkip,
       "bad type id 12"},
      {"field without a type", Msg(I(-65) + "\x03\x01\x02" + I(65) + kZero + "\x01\x01\x01" +
                                   S("X") + kZero + kZero + kZero),
       Op::kSkip, "without a type"},
      {"slice without an element type",
       Msg(I(-65) + "\x02\x01\x02" + I(65) + kZero + kZero + kZero), Op::kSkip,
       "lacks an element type"},
      {"negative array length", Msg(DefArray(65, 1, -1)), Op::kSkip, "negative array length"},
      {"extra data after a definition", Msg(DefStruct(65, "A", {}) + kZero), Op::kSkip,
       "extra data after type definition"},
      {"name longer than its message", Msg(I(-65) + "\x03\x01\x01" + U(1000) + "abc"), Op::kSkip,
       "runs past the end"},
      {"absurd text length", request_def + Msg(I(65) + "\x01" + U(uint64_t{1} << 60) + "ab"),
       Op::kDecodeRequest, "runs past the end"},
      {"field delta out of range", request_def + Msg(I(65) + "\x03" + kZero), Op::kDecodeRequest,
       "out of range"},
      {"field delta that wraps around",
       request_def + Msg(I(65) + "\x01" + S("x") + U(std::numeric_limits<uint64_t>::max()) + kZero),
       Op::kDecodeRequest, "out of range"},
      {"integer of nine bytes", request_def + Msg(I(65) + "\x02" + Hex("f7 01 02 03 04 05 06 07 08 09") + kZero),
       Op::kDecodeRequest, "more than 8 bytes"},
      {"struct without its end", request_def + Msg(I(65) + "\x01" + S("x")), Op::kDecodeRequest,
       "runs past the end"},
      {"extra data after a value", request_def + Msg(I(65) + kZero + kZero), Op::kDecodeRequest,
       "extra data after value"},
      {"self-referencing struct, shallow", self_struct + Msg(I(65) + "\x01\x01\x01" + std::string(4, '\0')),
       Op::kSkip, "done"},
      {"self-referencing struct, deep",
       self_struct + Msg(I(65) + std::string(40, '\x01') + std::string(41, '\0')), Op::kSkip,
       "nested too deeply"},
      {"self-referencing slice, deep",
       Msg(DefSlice(65, 65)) + Msg(I(65) + kZero + std::string(40, '\x01') + kZero), Op::kSkip,
       "nested too deeply"},
      {"array of itself", Msg(DefArray(65, 65, 1)) + Msg(I(65) + kZero + std::string(100, '\x01')),
       Op::kSkip, "nested too deeply"},
      {"array length mismatch", Msg(DefArray(65, 1, 2)) + Msg(I(65) + kZero + "\x03\x01\x00\x01"),
       Op::kSkip, "array length does not match"},
      {"absurd slice count", Msg(DefSlice(65, 6)) + Msg(I(65) + kZero + U(uint64_t{1} << 62) + S("a")),
       Op::kSkip, "runs past the end"},
      {"absurd map count", Msg(DefMap(65, 6, 6)) + Msg(I(65) + kZero + U(uint64_t{1} << 62) + S("a")),
       Op::kSkip, "runs past the end"},
      {"singleton with a non-zero delta", Msg(I(6) + "\x01" + S("a")), Op::kSkip,
       "non-zero delta"},
      {"field of a type never defined",
       Msg(DefStruct(65, "A", {{"X", 70}})) + Msg(I(65) + "\x01\x02" + kZero), Op::kSkip,
       "unknown type id 70"},
      {"field of a type never defined, absent",
       Msg(DefStruct(65, "A", {{"X", 70}})) + Msg(I(65) + kZero), Op::kSkip, "done"},
      {"interface of a type never defined",
       iface_struct + Msg(I(65) + "\x01" + S("x") + I(70) + "\x01" + kZero + kZero), Op::kSkip,
       "unknown type id 70"},
      {"interface value longer than its message",
       iface_struct + Msg(I(65) + "\x01" + S("x") + I(2) + U(50) + kZero + kZero), Op::kSkip,
       "runs past the end"},
      {"interface ends its message without a definition",
       iface_struct + Msg(I(65) + "\x01" + S("x")) + Msg(I(2) + "\x02" + kZero + "\x02" + kZero),
       Op::kSkip, "runs past the end"},
      {"interface whose rest has not arrived",
       iface_struct + Msg(I(65) + "\x01" + S("x") + DefStruct(66, "", {})), Op::kSkip,
       "need more"},
      {"value spanning too many messages", [&] {
         // The value stops at an interface whose type is still being defined, and 13 more messages
         // bring only definitions. The value never completes, and the default of 8 messages per
         // value cuts it off.
         std::string s = iface_struct + Msg(I(65) + "\x01" + S("x") + DefStruct(66, "", {}));
         for (int id = 67; id < 80; ++id) s += Msg(DefStruct(id, "", {}));
         return s;
       }(),
       Op::kSkip, "too many messages"},
      {"too many definitions", [] {
         std::string s;
         // 257 definitions, one over the default of 256. Each is only a few bytes, so the limit on
         // their total size is not what stops them.
         for (int id = 65; id < 65 + 257; ++id) s += Msg(DefStruct(id, "", {}));
         return s;
       }(),
       Op::kSkip, "too many type definitions"},
      {"definitions over their size limit", [] {
         std::string s;
         // 20 definitions of a little over 4000 bytes each pass the 65536 bytes allowed in total
         // while staying far below the limit on their number.
         for (int id = 65; id < 65 + 20; ++id) s += Msg(DefStruct(id, std::string(4000, 'n'), {}));
         return s;
       }(),
       Op::kSkip, "exceed their size limit"},
  };
  Limits deep;
  // The stream below nests three Next fields in the outer struct. It is the shallow case that ends
  // in "done" under the default depth of 32.
  deep.max_depth = 3;
  cases.push_back({"nesting over a lowered limit",
                   self_struct + Msg(I(65) + "\x01\x01\x01" + std::string(4, '\0')), Op::kSkip,
                   "nested too deeply", deep});
  return cases;
}

std::string RunHostile(const HostileCase& c, size_t chunk, bool* healthy) {
  Decoder decoder(c.limits);
  Record header(kRequest);
  std::string outcome = "need more";
  for (size_t at = 0; at < c.stream.size(); at += chunk) {
    decoder.Feed(std::string_view(c.stream).substr(at, chunk));
    for (;;) {
      base::Result<Progress> step = c.op == Op::kSkip ? decoder.Skip() : decoder.Decode(&header);
      outcome = Outcome(step);
      if (!step.ok()) {
        *healthy = decoder.healthy();
        return outcome;
      }
      if (*step == Progress::kNeedMore) break;
    }
  }
  *healthy = decoder.healthy();
  // The inner loop leaves without an error only on "need more", which overwrites an earlier
  // "done". An empty buffer is what tells a stream that was fully consumed from one that stopped
  // short.
  if (outcome == "need more" && decoder.buffered() == 0) return "done";
  return outcome;
}

TEST(GobTest, HostileInputEndsTheStreamCleanly) {
  for (const HostileCase& c : HostileCases()) {
    for (size_t chunk : {c.stream.size(), size_t{1}}) {
      bool healthy = true;
      // Reset for each run, after the list of cases has been built, so that its long strings are
      // not measured.
      g_largest_allocation = 0;
      std::string outcome = RunHostile(c, chunk == 0 ? 1 : chunk, &healthy);
      size_t largest = g_largest_allocation;
      EXPECT_NE(outcome.find(c.outcome), std::string::npos)
          << c.name << " chunk " << chunk << ": " << outcome
          << "\n  stream: " << ToHex(c.stream.substr(0, 64));
      bool error = outcome.starts_with("error");
      // Every error in this list has to break the stream. Values that merely do not fit the schema
      // leave it usable and are tested separately above.
      EXPECT_EQ(healthy, !error) << c.name;
      // Nothing sized by the wire: only the fed bytes and small bookkeeping.
      EXPECT_LT(largest, std::max<size_t>(2 * c.stream.size(), 8192)) << c.name;
    }
  }
}

// The decoder's buffer follows the bytes fed, whatever length a message
// announces, and is given back once they are all decoded.
TEST(GobTest, BufferFollowsTheBytesThatCame) {
  const std::string def = Msg(DefStruct(65, "Request", {{"ServiceMethod", 6}, {"Seq", 3}}));
  // 921600 bytes of text, which stays under the default message limit of 1048576.
  const std::string big = Msg(I(65) + "\x01" + S(std::string(900 << 10, 'm')) + kZero);
  Decoder decoder;
  decoder.Feed(def);
  // These bytes include the message count, so the decoder already knows that some 900 KiB are
  // announced while it holds only 100 bytes of them.
  decoder.Feed(std::string_view(big).substr(0, 100));
  Record header(kRequest);
  ASSERT_EQ(Outcome(decoder.Decode(&header)), "need more");
  EXPECT_LT(decoder.reserved(), 4096u);
  size_t fed = 100;
  // Stops while at least one byte is left, so the tail is fed on its own below and the bound after
  // the last piece can be checked separately.
  for (; fed + (64 << 10) < big.size(); fed += 64 << 10) {
    decoder.Feed(std::string_view(big).substr(fed, 64 << 10));
    EXPECT_LE(decoder.reserved(), 2 * (fed + (64 << 10)) + 4096) << fed;
  }
  decoder.Feed(std::string_view(big).substr(fed));
  // Room for the announced length at most, not a doubling beyond it.
  EXPECT_LT(decoder.reserved(), big.size() + 4096);
  ASSERT_EQ(Outcome(decoder.Decode(&header)), "done");
  EXPECT_EQ(header.GetString("ServiceMethod").size(), 900u << 10);
  EXPECT_EQ(decoder.buffered(), 0u);
  // The text is long enough to be borrowed, so its buffer now belongs to the record and no longer
  // counts as the decoder's.
  EXPECT_LE(decoder.reserved(), 4096u);
}

// Bytes read straight into the decoder's buffer grow it as they come, and a
// long text stays where it arrived: the record shares the buffer, which the
// decoder never writes into again, whatever it is fed next.
TEST(GobTest, LongTextsAreBorrowedFromTheBufferTheyArrivedIn) {
  const std::string def = Msg(DefStruct(65, "Request", {{"ServiceMethod", 6}, {"Seq", 3}}));
  std::string text(900 << 10, 'm');
  // Scattered marks make a text that was shifted or partly overwritten differ from the original.
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  const std::string big = Msg(I(65) + "\x01" + S(text) + kZero);
  const std::string small = Msg(I(65) + "\x01" + S("Handler.X") + "\x01\x07" + kZero);
  const std::string stream = def + big + small + big;
  // Held by pointer so that it can be destroyed below while the records that borrow from its
  // buffers live on.
  auto decoder = std::make_unique<Decoder>();
  size_t fed = 0;
  // Feeds up to `n` more bytes of the stream through FeedBuffer.
  auto feed = [&](size_t n) {
    while (n > 0 && fed < stream.size()) {
      std::span<char> room = decoder->FeedBuffer(std::min<size_t>(n, 64 << 10));
      // A failed check returns from the lambda only, which works because the lambda returns
      // nothing.
      ASSERT_GE(room.size(), std::min<size_t>(n, 64 << 10));
      // The room may be larger than requested, so the copy is also limited by what the caller
      // asked for and by the end of the stream.
      const size_t k = std::min({room.size(), n, stream.size() - fed});
      std::memcpy(room.data(), stream.data() + fed, k);
      decoder->Fed(k);
      fed += k;
      n -= k;
    }
  };
  Record first(kRequest);
  Progress progress = Progress::kNeedMore;
  // Pieces of 65536 bytes complete the first long message on the fifteenth. That piece also brings
  // the short message and the start of the second long one, so unread bytes sit behind the
  // borrowed text when the record takes a share of the buffer.
  while (fed < def.size() + big.size()) {
    feed(64 << 10);
    // Room for the announced length at most, never much beyond the bytes.
    EXPECT_LE(decoder->reserved(), std::max(2 * fed, size_t{1} << 16)) << fed;
    EXPECT_LE(decoder->reserved(), big.size() + def.size() + (64 << 10)) << fed;
    base::Result<Progress> r = decoder->Decode(&first);
    ASSERT_TRUE(r.ok()) << r.status().message();
    progress = *r;
  }
  ASSERT_EQ(progress, Progress::kDone);
  ASSERT_EQ(first.GetString("ServiceMethod"), text);
  // The copy shares the buffer with first instead of duplicating the text, which the last checks
  // depend on.
  Record copy = first;
  // The rest of the stream lands in a fresh buffer; the borrowed text stays.
  feed(small.size() + 10);
  Record second(kRequest);
  ASSERT_EQ(Outcome(decoder->Decode(&second)), "done");
  EXPECT_EQ(second.GetString("ServiceMethod"), "Handler.X");
  EXPECT_EQ(second.GetUint("Seq"), 7u);
  // Asks for more than is left; the lambda stops at the end of the stream.
  feed(stream.size());
  Record third(kRequest);
  ASSERT_EQ(Outcome(decoder->Decode(&third)), "done");
  EXPECT_EQ(third.GetString("ServiceMethod"), text);
  EXPECT_EQ(decoder->buffered(), 0u);
  EXPECT_LE(decoder->reserved(), 4096u);
  // From here on only the records keep the long texts alive.
  decoder.reset();
  EXPECT_EQ(first.GetString("ServiceMethod"), text);
  // Gives up first's share of the buffer; the copy's share must be enough to keep the text
  // readable.
  first.Clear();
  EXPECT_EQ(copy.GetString("ServiceMethod"), text);
  // Short texts are the record's own.
  EXPECT_EQ(second.GetString("ServiceMethod"), "Handler.X");
}

TEST(GobTest, BrokenStreamStaysBroken) {
  Decoder decoder;
  decoder.Feed(Msg(I(65) + kZero));
  Record header(kRequest);
  EXPECT_EQ(Outcome(decoder.Decode(&header)), "error: gob: unknown type id 65");
  // These messages would decode on a new stream. The first error is returned all the same, and
  // through Skip() as well, so a caller cannot resume after it.
  decoder.Feed(Msg(DefStruct(65, "Request", {{"Seq", 3}})) + Msg(I(65) + kZero));
  EXPECT_EQ(Outcome(decoder.Skip()), "error: gob: unknown type id 65");
  EXPECT_FALSE(decoder.healthy());
}

}  // namespace
}  // namespace gob
