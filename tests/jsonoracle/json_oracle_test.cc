// The agent's reading and writing of JSON against the peers' own code. A Go
// program (tests/jsonoracle) says for each input what Go's encoding/json
// makes of it: as a data file, the verdict of decoding it as a
// TelemetryInfoFormat with the decoder's error text, and the form the
// content takes inside the collected document; as the telemetry
// configuration file, the verdict of reading it and the record written back.
// The agent must give the same bytes: the verdict and error text of its
// check, its rewrite of the content (whole, in pieces, and the length its
// check measured), and its configuration reader's verdict and writer's
// output.
//
// The default run compares a few thousand generated inputs. Environment
// settings for longer runs (scripts/json-oracle.sh):
//   JSON_ORACLE_CASES   how many generated inputs (default 3000)
//   JSON_ORACLE_SEED    the generator's seed (default 19)
//   JSON_ORACLE_CORPUS  folders, separated by ':', whose files are compared
//                       too (fuzz corpora, seeds)

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/printable.h"
#include "platform/env/child_process.h"
#include "platform/json/json.h"
#include "telemetry/agent/config/config_file.h"
#include "tests/jsonoracle/json_cases.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kOracle = JSONORACLE;  // empty when Go is missing

// The level at which the collected document embeds a file's content:
// document > "Telemetry" array > element > content.
constexpr int kEmbeddedDepth = 3;
// Inputs sent to the Go program before reading its answers.
constexpr size_t kBatch = 256;
// How long one answer may take. Most take microseconds; a value nested near
// the depth limit, whose indentation runs to hundreds of MB, seconds.
constexpr auto kAnswerLimit = 60s;
// Rewrites longer than this are compared in pieces only.
constexpr size_t kWholeLimit = size_t{1} << 20;
// Mismatches shown before the comparison stops.
constexpr int kMaxShown = 10;

struct GoAnswer {
  bool accepted = false;
  std::string error;         // Unmarshal's error text
  bool encoded = false;      // MarshalIndent succeeded
  std::string embedded;      // the content inside the document, or MarshalIndent's error
  std::string conf_error;    // reading it as the configuration: the error text
  std::string conf_written;  // and the record so read, written back
};

std::string Frame(std::string_view bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(bytes);
  return out;
}

// The Go program, answering over its standard input and output.
class Oracle {
 public:
  explicit Oracle(std::unique_ptr<env::PipedChild> child) : child_(std::move(child)) {}

  // Answers for `inputs`, in their order; false with `error` set when the
  // program did not answer.
  bool Ask(const std::vector<std::string>& inputs, std::vector<GoAnswer>* answers,
           std::string* error) {
    // A writer of its own: the program answers while it still reads.
    bool written = true;
    std::thread writer([&] {
      for (const std::string& input : inputs) {
        if (!child_->Write(Frame(input))) {
          written = false;
          return;
        }
      }
    });
    answers->assign(inputs.size(), GoAnswer());
    bool ok = true;
    for (GoAnswer& a : *answers) {
      if (!(ReadFlag(&a.accepted) && ReadBytes(&a.error) && ReadFlag(&a.encoded) &&
            ReadBytes(&a.embedded) && ReadBytes(&a.conf_error) && ReadBytes(&a.conf_written))) {
        ok = false;
        break;
      }
    }
    if (!ok) ::kill(child_->pid(), SIGKILL);  // lets a stuck writer go
    writer.join();
    if (!ok || !written) *error = "the Go program stopped answering";
    return ok && written;
  }

 private:
  bool ReadFlag(bool* flag) {
    char c;
    if (!child_->Read(&c, 1, kAnswerLimit)) return false;
    *flag = c != 0;
    return true;
  }
  bool ReadBytes(std::string* bytes) {
    unsigned char n[4];
    if (!child_->Read(reinterpret_cast<char*>(n), 4, kAnswerLimit)) return false;
    bytes->resize(uint32_t{n[0]} << 24 | uint32_t{n[1]} << 16 | uint32_t{n[2]} << 8 | n[3]);
    return child_->Read(bytes->data(), bytes->size(), kAnswerLimit);
  }

  std::unique_ptr<env::PipedChild> child_;
};

// Where `got` and `want` part, with some bytes before: for messages.
std::string Parting(std::string_view got, std::string_view want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at > 80 ? at - 80 : 0;
  return "from byte " + std::to_string(from) + " (they part at " + std::to_string(at) +
         ")\n  agent " + base::Printable(got.substr(from), 240) + "\n  Go    " +
         base::Printable(want.substr(from), 240);
}

// Compares what the agent does with `input` against Go's answer; "" when
// they agree, else what differs. `piece`: the room of each IndentedRawWriter
// call.
std::string Compare(const std::string& input, const GoAnswer& go, size_t piece) {
  static const json::Field kFields[] = {json::Field::String("UMXService", nullptr),
                                        json::Field::Int64("timestamp", nullptr)};
  static const json::Record kFormat{"main.TelemetryInfoFormat", kFields};
  size_t measured = 0;
  const base::Status check = json::ReadRecordMeasured(input, kFormat, kEmbeddedDepth, &measured);
  std::ostringstream diff;
  // A file Go accepts but cannot embed (nested too deep for the document)
  // would make every collection fail; the agent refuses it instead, with
  // the encoder's text.
  const bool refused = go.accepted && !go.encoded;
  const std::string want = refused ? go.embedded : go.error;
  if (check.ok() != (go.accepted && !refused) || check.message() != want) {
    diff << "check: agent " << (check.ok() ? "accepts" : "rejects: " + check.message()) << "\n  Go "
         << (go.accepted ? "accepts" : "rejects: " + go.error)
         << (refused ? "\n  and fails to encode it: " + go.embedded : "") << "\n";
  }
  const bool go_valid = go.accepted || go.error.starts_with("json: ");
  if (json::Validate(input).ok() != go_valid) {
    diff << "syntax: agent's Validate says " << json::Validate(input).ToString() << "\n";
  }
  if (go.encoded) {
    const std::string& want_doc = go.embedded;
    if (want_doc.size() <= kWholeLimit) {
      std::string whole;
      json::AppendIndentedRaw(&whole, input, kEmbeddedDepth);
      if (whole != want_doc) {
        diff << "rewrite " << Parting(whole, want_doc) << "\n";
      }
    } else {
      piece += kWholeLimit;  // deep nesting: hundreds of megabytes of indentation
    }
    // In pieces, as the collection writes it, compared as they come.
    json::IndentedRawWriter writer(input, kEmbeddedDepth);
    std::string buf(piece, '\0');
    size_t at = 0;
    while (!writer.done()) {
      const size_t n = writer.Fill(buf.data(), piece);
      if (n > want_doc.size() - at || want_doc.compare(at, n, buf.data(), n) != 0) {
        diff << "rewrite in pieces of " << piece << " differs at byte " << at << "\n";
        break;
      }
      at += n;
      if (n == 0 && !writer.done()) {  // (only white space may be left for a last call)
        diff << "rewrite in pieces of " << piece << " stalls at byte " << at << "\n";
        break;
      }
    }
    if (writer.done() && at != want_doc.size()) {
      diff << "rewrite in pieces of " << piece << " ends at byte " << at << "\n";
    }
    if ((check.ok() || check.message().starts_with("json: ")) && measured != want_doc.size()) {
      diff << "measured " << measured << " bytes, Go wrote " << want_doc.size() << "\n";
    }
  }
  agent::TelemetryConf conf;
  const base::Status read = agent::DecodeTelemetryConf(input, &conf);
  if (read.message() != go.conf_error) {
    diff << "configuration: agent " << read.ToString() << "\n  Go    " << go.conf_error << "\n";
  }
  const std::string written = agent::EncodeTelemetryConf(conf);
  if (written != go.conf_written) {
    diff << "configuration written " << Parting(written, go.conf_written) << "\n";
  }
  const std::string out = diff.str();
  return out.empty() ? out : "input " + base::Printable(input, 600) + "\n" + out;
}

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The files of the corpus folders named by JSON_ORACLE_CORPUS.
std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  const char* dirs = std::getenv("JSON_ORACLE_CORPUS");
  if (dirs == nullptr) return files;
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  return files;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the inputs covered, printed at the end and checked for breadth.
struct Tally {
  size_t cases = 0, accepted = 0, type_errors = 0, syntax_errors = 0, refused = 0, conf_read = 0;
  std::map<std::string, size_t> errors;  // Go's error texts, quoted byte left out

  void Add(const GoAnswer& go) {
    ++cases;
    if (go.conf_error.empty()) ++conf_read;
    if (go.conf_error.starts_with("json: ")) ++errors[go.conf_error];
    if (go.accepted && go.encoded) ++accepted;
    if (go.accepted && !go.encoded) ++refused;
    if (go.accepted) return;
    (go.error.starts_with("json: ") ? type_errors : syntax_errors)++;
    std::string shape = go.error;
    if (shape.starts_with("invalid character ")) {
      const size_t close = shape.find("' ", 19);
      shape = "invalid character " + shape.substr(close == std::string::npos ? 18 : close + 2);
    } else if (shape.starts_with("json: cannot unmarshal number ") &&
               !shape.starts_with("json: cannot unmarshal number into")) {
      shape = "json: cannot unmarshal number <n>" + shape.substr(shape.find(" into "));
    }
    ++errors[shape];
  }
};

TEST(JsonOracleTest, CheckAndRewriteMatchGo) {
  ASSERT_NE(std::string(kOracle), "")
      << "no Go toolchain when the build was configured, so the Go program (tests/jsonoracle) "
         "was not built: install golang-go and configure again";
  ::signal(SIGPIPE, SIG_IGN);  // a Go program that dies fails the test, not the process
  std::unique_ptr<env::PipedChild> child = env::PipedChild::Start({kOracle});
  ASSERT_NE(child, nullptr) << "could not start " << kOracle;
  Oracle oracle(std::move(child));

  const uint64_t count = Setting("JSON_ORACLE_CASES", 3000);
  const uint64_t seed = Setting("JSON_ORACLE_SEED", 19);
  jsoncases::Generator generator(seed);
  const std::vector<std::filesystem::path> corpus = CorpusFiles();

  Tally tally;
  int shown = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> names;
  std::vector<GoAnswer> answers;
  size_t next_file = 0;
  uint64_t generated = 0;
  while (shown < kMaxShown && (generated < count || next_file < corpus.size())) {
    inputs.clear();
    names.clear();
    while (inputs.size() < kBatch && generated < count) {
      jsoncases::Case c = generator.Next();
      names.push_back("case " + std::to_string(generated++) + " (" + std::string(c.kind) + ")");
      inputs.push_back(std::move(c.text));
    }
    while (inputs.size() < kBatch && next_file < corpus.size()) {
      names.push_back(corpus[next_file].string());
      inputs.push_back(ReadFile(corpus[next_file++]));
    }
    std::string error;
    ASSERT_TRUE(oracle.Ask(inputs, &answers, &error)) << error;
    for (size_t i = 0; i < inputs.size() && shown < kMaxShown; ++i) {
      tally.Add(answers[i]);
      const std::string diff = Compare(inputs[i], answers[i], 1 + (tally.cases * 7) % 61);
      if (!diff.empty()) {
        ADD_FAILURE() << names[i] << " of seed " << seed << ":\n" << diff;
        ++shown;
      }
    }
  }
  std::cout << "compared " << tally.cases << " inputs (" << count << " generated, seed " << seed
            << ", " << corpus.size() << " corpus files): " << tally.accepted << " accepted, "
            << tally.refused << " too deep to embed, " << tally.type_errors << " type errors, "
            << tally.syntax_errors << " syntax errors; " << tally.conf_read
            << " read as the configuration\n";
  for (const auto& [shape, n] : tally.errors) std::cout << "  " << n << "\t" << shape << "\n";

  // Breadth of the generated inputs: every kind of verdict the peers give.
  if (count < 3000) return;
  EXPECT_GT(tally.refused, 0u);
  for (const char* shape : {
           "unexpected end of JSON input",
           "invalid character looking for beginning of value",
           "invalid character looking for beginning of object key string",
           "invalid character after object key",
           "invalid character after object key:value pair",
           "invalid character after array element",
           "invalid character after top-level value",
           "invalid character in string literal",
           "invalid character in string escape code",
           "invalid character in \\u hexadecimal character escape",
           "invalid character in numeric literal",
           "invalid character after decimal point in numeric literal",
           "invalid character in exponent of numeric literal",
           "invalid character exceeded max depth",
           "json: cannot unmarshal number <n> into Go struct field "
           "TelemetryInfoFormat.timestamp of type int64",
           "json: cannot unmarshal string into Go struct field TelemetryInfoFormat.timestamp of "
           "type int64",
           "json: cannot unmarshal number into Go struct field TelemetryInfoFormat.UMXService of "
           "type string",
           "json: cannot unmarshal array into Go value of type main.TelemetryInfoFormat",
           "json: cannot unmarshal number into Go struct field TelemetryConf.opt-in of type string",
           "json: cannot unmarshal object into Go struct field TelemetryConf.guid of type string",
       }) {
    EXPECT_GT(tally.errors[shape], 0u) << "no input gave: " << shape;
  }
}

}  // namespace
