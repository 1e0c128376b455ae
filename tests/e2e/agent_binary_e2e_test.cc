// The shipped agent binary, unchanged, against a real directory (slapd on
// 636 and 389), a real HTTPS telemetry server that demands client
// certificates, the credential tool as a script, the Go net/rpc peer and the
// operator tool, each test in private mount, network and PID namespaces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/str_util.h"
#include "platform/base/unique_fd.h"
#include "platform/env/test_env.h"
#include "platform/netrpc/test_client.h"
#include "telemetry/agent/records/record_schemas.h"
#include "telemetry/common/version.h"
#include "tests/e2e/agent_e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char kDataDir[] = "/var/opt/tamrik/telemetry/data/";

std::string Conf(const std::string& opt_in, const std::string& guid) {
  return "{\n \"opt-in\": \"" + opt_in + "\",\n \"guid\": \"" + guid + "\"\n}";
}

// The GUID of a four-line configuration file, or "" when the file has
// another shape.
std::string GuidOf(const std::string& conf) {
  static const std::regex kConf("\\{\n \"opt-in\": \"[^\"]*\",\n \"guid\": \"([^\"]*)\"\n\\}");
  std::smatch m;
  return std::regex_match(conf, m, kConf) ? m[1].str() : "";
}

bool IsVersion4Guid(const std::string& guid) {
  static const std::regex kGuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(guid, kGuid);
}

std::string RegistrationBody(const std::string& port, const std::string& guid) {
  return "{\"name\":\"SRV1\",\"host\":\"agent.sandbox.test:" + port + "\",\"guid\":\"" + guid +
         "\"}";
}

std::string Registered(const std::string& port, const std::string& guid) {
  return "Registered agent with telemetry server : {Name:SRV1 Host:agent.sandbox.test:" + port +
         " GUID:" + guid + "}";
}

// Checks one request the telemetry server received: the registration of
// this server with `port`, made with the server's client certificate.
void ExpectRegistration(const Registration& r, const std::string& port, const std::string& guid) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/telemetry/register");
  EXPECT_EQ(r.body, RegistrationBody(port, guid));
  EXPECT_EQ(r.client_subject, "organizationName=acme,commonName=agent.sandbox.test");
  EXPECT_EQ(r.host, "127.0.0.1:19000");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.content_length, std::to_string(r.body.size()));
}

// Log messages from the discovery of the standard world: the telemetry
// server is named on the server's container.
const std::vector<std::string> kDiscoveryLines = {
    "ldap admin bind succeeded",
    "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=servers,O=acme",
    "Telemetry server cn=TRQ1,o=acme",
    "Telemetry server 127.0.0.1",
    "Telemetry server 127.0.0.1:19000",
};

// Checks the start-up's certificate line (first, once the log is open: the
// world's files are in order) and takes it out of `log`.
void TakeCertificateCheck(std::vector<std::string>* log) {
  static const std::regex kFine(
      "Certificate check: this server's certificate /etc/ssl/servercerts/servercert.pem \\(CN "
      "agent.sandbox.test, issued by CN=Sandbox Test CA, valid from .* UTC until .* UTC\\) and "
      "key /etc/ssl/servercerts/serverkey.pem fit; 1 trusted CA certificates in "
      "/etc/opt/tamrik/certs/");
  ASSERT_FALSE(log->empty());
  EXPECT_TRUE(std::regex_match(log->front(), kFine)) << log->front();
  log->erase(log->begin());
}

// The log without the certificate line (TakeCertificateCheck) and without
// the RPC task's start line, which may fall anywhere after discovery (the
// task runs beside the rest of start-up); checks that line once, after
// discovery.
std::vector<std::string> MainLog(const World& world) {
  std::vector<std::string> log = world.LogMessages();
  TakeCertificateCheck(&log);
  const std::string rpc = "Starting RPC server in port no 65302";
  EXPECT_EQ(std::count(log.begin(), log.end(), rpc), 1) << "RPC start line";
  auto at = std::find(log.begin(), log.end(), rpc);
  auto discovered = std::find(log.begin(), log.end(), "Telemetry server 127.0.0.1:19000");
  EXPECT_LT(discovered - log.begin(), at - log.begin()) << "the RPC task starts after discovery";
  if (at != log.end()) log.erase(at);
  return log;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- collection

struct DataFile {
  std::string name;
  std::string content;
  std::string entry;  // its "ServiceTelemetryInfo" value in the document, "" when rejected
  std::string error;  // the decoder's text, when rejected
};

const std::vector<DataFile>& DataFiles() {
  static const std::vector<DataFile> files = {
      {"disk.json",
       R"({"UMXService":"disk","timestamp":1700000000,"disks":[{"name":"sda","used_pct":41.5},{}]})",
       "{\n"
       "                \"UMXService\": \"disk\",\n"
       "                \"timestamp\": 1700000000,\n"
       "                \"disks\": [\n"
       "                    {\n"
       "                        \"name\": \"sda\",\n"
       "                        \"used_pct\": 41.5\n"
       "                    },\n"
       "                    {}\n"
       "                ]\n"
       "            }",
       ""},
      {"cpu.json",
       "{\n  \"UMXService\": \"cpu\",\n  \"timestamp\": 1700000060,\n  \"load\": [0.5, 0.7, 0.9],\n"
       "  \"note\": \"a<b & c\"\n}\n",
       "{\n"
       "                \"UMXService\": \"cpu\",\n"
       "                \"timestamp\": 1700000060,\n"
       "                \"load\": [\n"
       "                    0.5,\n"
       "                    0.7,\n"
       "                    0.9\n"
       "                ],\n"
       "                \"note\": \"a\\u003cb \\u0026 c\"\n"
       "            }",
       ""},
      {"null.json", "null", "null", ""},
      {"broken.json", "not json", "", "invalid character 'o' in literal null (expecting 'u')"},
      {"fraction.json", R"({"UMXService":"mem","timestamp":1.5})", "",
       "json: cannot unmarshal number 1.5 into Go struct field TelemetryInfoFormat.timestamp of "
       "type int64"},
  };
  return files;
}

const DataFile* FindDataFile(const std::string& name) {
  for (const DataFile& f : DataFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Sets the modification time of `path` two minutes back: a file that fails
// the check is deleted only when it was not modified within the last
// minute (it may still be being written).
void MakeOld(const std::string& path) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 120;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Puts the data files in place (written a while ago), and a subdirectory
// the agent must leave alone. Returns the file names in directory order,
// the order in which the agent reads them.
std::vector<std::string> DropDataFiles(const World& world) {
  for (const DataFile& f : DataFiles()) {
    env::WriteTestFile(world.paths().data_dir + f.name, f.content);
    MakeOld(world.paths().data_dir + f.name);
  }
  env::WriteTestFile(world.paths().data_dir + "keep.d/inner.json", R"({"UMXService":"inner"})");
  std::vector<std::string> order;
  for (const auto& e : std::filesystem::directory_iterator(world.paths().data_dir)) {
    if (!e.is_directory()) order.push_back(e.path().filename().string());
  }
  return order;
}

std::vector<std::string> DirectoryListing(const World& world) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(world.paths().data_dir)) {
    names.push_back(std::filesystem::relative(e.path(), world.paths().data_dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The data directory once the collection is settled: the agent deletes the
// files once the peer has the reply (it closed the connection after
// reading), so the peer may hold the whole document a moment before they
// are gone; the collection's summary line comes last.
std::vector<std::string> DirectoryListingAfterCollection(const World& world,
                                                         const std::vector<std::string>& expected) {
  e2e::WaitUntil(
      [&] {
        const std::vector<std::string> log = world.LogMessages();
        return DirectoryListing(world) == expected &&
               std::any_of(log.begin(), log.end(), [](const std::string& line) {
                 return line.starts_with("Collection delivered: ");
               });
      },
      std::chrono::seconds(10));
  return DirectoryListing(world);
}

// The document the agent builds from the files in `order`, with `timestamp`
// for the collection time.
std::string ExpectedDocument(const std::string& guid, const std::string& timestamp,
                             const std::vector<std::string>& order) {
  std::vector<std::string> entries;
  for (const std::string& name : order) {
    const DataFile* f = FindDataFile(name);
    if (f == nullptr) {
      entries.push_back("UNEXPECTED FILE " + name);
    } else if (!f->entry.empty()) {
      entries.push_back(f->entry);
    }
  }
  std::string d = "{\n    \"ServerGUID\": \"" + guid + "\",\n    \"Timestamp\": \"" + timestamp +
                  "\",\n    \"Telemetry\": ";
  if (entries.empty()) {
    d += "null";
  } else {
    d += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      d += "        {\n            \"ServiceTelemetryInfo\": " + entries[i] + "\n        }";
      d += i + 1 < entries.size() ? ",\n" : "\n";
    }
    d += "    ]";
  }
  return d + "\n}";
}

// Checks a collected document: its collection time has the agent's form;
// everything else is compared byte for byte.
void ExpectDocument(const std::string& document, const std::string& guid,
                    const std::vector<std::string>& order) {
  static const std::regex kTimestamp(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{0,8}[1-9])? [+-]\\d{4} [^ ]+ "
      "m=\\+\\d+\\.\\d{9}");
  const std::string key = "\"Timestamp\": \"";
  size_t begin = document.find(key);
  ASSERT_NE(begin, std::string::npos) << document;
  begin += key.size();
  size_t end = document.find('"', begin);
  ASSERT_NE(end, std::string::npos) << document;
  std::string timestamp = document.substr(begin, end - begin);
  EXPECT_TRUE(std::regex_match(timestamp, kTimestamp)) << timestamp;
  EXPECT_EQ(document, ExpectedDocument(guid, timestamp, order));
}

// The log lines of one collection of the files in `order`.
std::vector<std::string> CollectionLines(const std::vector<std::string>& order) {
  std::vector<std::string> lines;
  for (const std::string& name : order) {
    lines.push_back("Json file " + std::string(kDataDir) + name);
    const DataFile* f = FindDataFile(name);
    if (f == nullptr) {
      lines.push_back("UNEXPECTED FILE " + name);
    } else if (f->entry.empty()) {
      lines.push_back("Error while unmarshal the json, file : " + std::string(kDataDir) + name +
                      " is not json or format is not as per telemetry, err : " + f->error);
    }
  }
  return lines;
}

std::string GoResult(const std::string& method, int resp_code, const std::string& more = "") {
  return method +
         " error=\"\" Err=false Code=\"\" Message=\"\" RespCode=" + std::to_string(resp_code) +
         more;
}

// Port 636 closed; the stored opt-in already the telemetry server's.
WorldOptions WithoutLdaps() {
  WorldOptions o;
  o.ldaps = false;
  o.opt_in = "yes";
  return o;
}

WorldOptions Answering(std::vector<std::string> answers) {
  WorldOptions o;
  o.answers = std::move(answers);
  return o;
}

class AgentBinaryE2eTest : public AgentE2eTest {};

// GUID made, discovery over 636, registration with the client certificate,
// opt-in from the answer stored; then collection, opt-in change and port
// change through the Go net/rpc peer; SIGINT ends it with status 0.
TEST_F(AgentBinaryE2eTest, WholeFlowWithGoPeerThenSigint) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());

  // Identity: a new version 4 GUID, stored with the telemetry server's
  // opt-in in the four-line form.
  const std::string guid = GuidOf(w.TelemetryConf());
  ASSERT_TRUE(IsVersion4Guid(guid)) << w.TelemetryConf();
  EXPECT_EQ(w.TelemetryConf(), Conf("yes", guid));

  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ExpectRegistration(regs[0], "8000", guid);

  // Collection: the accepted files in directory order, the rejected ones
  // left out, every listed file deleted, the subdirectory untouched.
  const std::vector<std::string> order = DropDataFiles(w);
  const std::string document = w.root() + "/world/run/document.json";
  Finished collected = w.GoPeer({"collect", document});
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(collected.out.substr(0, collected.out.find(" Json=")),
            GoResult("Handler.GetTelemetryHandler", 200));
  ExpectDocument(env::ReadTestFile(document), guid, order);
  const size_t document_bytes = env::ReadTestFile(document).size();
  const std::vector<std::string> kept{"keep.d", "keep.d/inner.json"};
  EXPECT_EQ(DirectoryListingAfterCollection(w, kept), kept);

  // Nothing left: success without a document.
  collected = w.GoPeer({"collect", document});
  EXPECT_EQ(collected.out, GoResult("Handler.GetTelemetryHandler", 200, " Json=\"\"\n"));

  // Opt-in change: stored with the GUID kept; no registration.
  Finished opt_in = w.GoPeer({"call", "Handler.TelemetryOptInHandler", "optin", "no"});
  EXPECT_EQ(opt_in.out, GoResult("Handler.TelemetryOptInHandler", 200, " Json=\"\"\n"))
      << opt_in.err;
  EXPECT_EQ(w.TelemetryConf(), Conf("no", guid));

  // Port change: a second registration with the new port; the same port
  // again changes nothing.
  for (int i = 0; i < 2; ++i) {
    Finished port = w.GoPeer({"call", "Handler.UpdateAgentConfig", "port", "8001"});
    EXPECT_EQ(port.out, GoResult("Handler.UpdateAgentConfig", 0, " Json=\"\"\n")) << port.err;
  }
  regs = w.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  ExpectRegistration(regs[1], "8001", guid);

  // The diagnostic page counts the calls.
  EXPECT_EQ(w.GoPeer({"debug"}).out,
            "status=200 type=\"text/html; charset=utf-8\"\n"
            "title=Services\n"
            "service=Handler\n"
            "columns=Method,Calls\n"
            "row=GetTelemetryHandler(GetHealthReq, *RPCResp) calls=2\n"
            "row=TelemetryOptInHandler(OptInReq, *RPCResp) calls=1\n"
            "row=UpdateAgentConfig(AgtPelInfo, *RPCResp) calls=2\n");

  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGINT));
  EXPECT_EQ(
      MainLog(w),
      Concat(Concat(kDiscoveryLines, {Registered("8000", guid), "Opt-in information is set to yes",
                                      "Agent started Successfully"}),
             Concat(CollectionLines(order),
                    {base::StrCat("Collection delivered: 3 files delivered, 2 rejected, 0 left "
                                  "for a later collection, ",
                                  document_bytes, " bytes"),
                     "No telemetry file available", "Received the OptIn change request : {no}",
                     "agent config - {Asi:{AgtPort:8001}}", Registered("8001", guid),
                     "agent config - {Asi:{AgtPort:8001}}", "Shutting down Telemetry agent"})));
  EXPECT_EQ(w.TelemetryConf(), Conf("no", guid));
}

// The figures a fleet's monitoring scrapes, after a collection, an opt-in and
// a port update whose registration the telemetry server refuses; the page
// passes Prometheus's own check.
TEST_F(AgentBinaryE2eTest, MetricsPageAfterACollectionAnOptInAndAFailedRegistration) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(
      StartWorld(Answering({R"(200 {"opt-in":"yes"})", R"(404 {"error":"unknown server"})"})));
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string guid = GuidOf(w.TelemetryConf());

  DropDataFiles(w);
  const std::string document = w.root() + "/world/run/document.json";
  ASSERT_EQ(w.GoPeer({"collect", document}).status, 0);
  const std::vector<std::string> kept{"keep.d", "keep.d/inner.json"};
  EXPECT_EQ(DirectoryListingAfterCollection(w, kept), kept);
  const size_t document_bytes = env::ReadTestFile(document).size();
  EXPECT_EQ(w.GoPeer({"call", "Handler.TelemetryOptInHandler", "optin", "no"}).status, 0);
  EXPECT_EQ(w.GoPeer({"call", "Handler.UpdateAgentConfig", "port", "8001"}).status, 0);
  ASSERT_EQ(w.Registrations().size(), 2u);
  // Waiting for the next collection: measured at the scrape.
  env::WriteTestFile(w.paths().data_dir + "next-a.json", "12345");
  env::WriteTestFile(w.paths().data_dir + "next-b.json", "1234567");

  Finished scraped = w.GoPeer({"metrics"});
  ASSERT_EQ(scraped.status, 0) << scraped.err;
  const std::string head = "status=200 type=\"text/plain; version=0.0.4; charset=utf-8\"\n";
  ASSERT_EQ(scraped.out.substr(0, head.size()), head) << scraped.out;
  const std::string page = scraped.out.substr(head.size());
  auto figure = [&page](const std::string& sample) {
    const size_t at = page.find("\n" + sample + " ");
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + sample.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"(telemetry_agent_collections_total{outcome="delivered"})", "1"},
      {R"(telemetry_agent_collections_total{outcome="failed"})", "0"},
      {R"(telemetry_agent_collected_files_total{outcome="delivered"})", "3"},
      {R"(telemetry_agent_collected_files_total{outcome="rejected"})", "2"},
      {"telemetry_agent_collected_bytes_total", std::to_string(document_bytes)},
      {R"(telemetry_agent_opt_in_changes_total{outcome="stored"})", "1"},
      {"telemetry_agent_port_updates_total", "1"},
      {R"(telemetry_agent_discovery_attempts_total{outcome="success"})", "1"},
      {R"(telemetry_agent_registrations_total{outcome="success"})", "1"},
      {R"(telemetry_agent_registrations_total{outcome="failure"})", "1"},
      // The state of the last registration: the port update's, refused.
      {"telemetry_agent_last_registration_success", "0"},
      {"telemetry_agent_registration_attempts", "1"},
      {"telemetry_agent_registration_last_status_code", "404"},
      {R"(telemetry_agent_phase{phase="serving"})", "1"},
      {R"(telemetry_agent_phase{phase="registering"})", "0"},
      {"telemetry_agent_rpc_connections_open", "1"},  // the scrape's own
      {"telemetry_agent_spool_files_waiting", "2"},
      {"telemetry_agent_spool_bytes_waiting", "12"},
      {"telemetry_agent_rescue_files", "0"},
      {"telemetry_agent_rescue_bytes", "0"},
      {R"(telemetry_agent_build_info{version=")" + std::string(telemetry::AgentVersion()) + "\"}",
       "1"},
  };
  for (const auto& [sample, value] : want) EXPECT_EQ(figure(sample), value) << sample;
  EXPECT_NE(figure("telemetry_agent_last_delivered_collection_timestamp_seconds"), "0");
  EXPECT_NE(figure("telemetry_agent_last_registration_success_timestamp_seconds"), "0");
  EXPECT_NE(figure("telemetry_agent_last_registration_timestamp_seconds"), "0");
  EXPECT_NE(figure("telemetry_agent_start_time_seconds"), "0");
  // The process figures every exporter has, of this process.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_GT(std::atof(figure(name).c_str()), 0) << name << "\n" << page;
  }
  // The process's start, as the system tells it, is the agent's own.
  EXPECT_NEAR(std::atof(figure("process_start_time_seconds").c_str()),
              std::atof(figure("telemetry_agent_start_time_seconds").c_str()), 5);
  // Nothing of the data directory, the GUID or a path.
  EXPECT_EQ(page.find(guid), std::string::npos);
  EXPECT_EQ(page.find('/'), std::string::npos) << page;

  const std::string saved = w.root() + "/world/run/metrics.txt";
  env::WriteTestFile(saved, page);
  Finished check = RunToEnd({"/bin/sh", "-c", "promtool check metrics < " + saved},
                            w.root() + "/world/run", "promtool", 30s);
  EXPECT_EQ(check.status, 0) << check.out << check.err << page;

  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// An opt-in text far longer than the usual yes or no (100,000 bytes) is
// stored as it came and read back whole by the agent's own reader.
TEST_F(AgentBinaryE2eTest, LongOptInIsStoredAndReadBackWhole) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string guid = GuidOf(w.TelemetryConf());
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += base::StrCat("opt-in ", i, " ");
  text.resize(100000);

  Finished opt_in = w.GoPeer({"call", "Handler.TelemetryOptInHandler", "optin", text});
  EXPECT_EQ(opt_in.out, GoResult("Handler.TelemetryOptInHandler", 200, " Json=\"\"\n"))
      << opt_in.err;
  EXPECT_TRUE(w.TelemetryConf() == Conf(text, guid));
  EXPECT_TRUE(w.LogMessages().back() == "Received the OptIn change request : {" + text + "}");
  Finished status = w.Ctl({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"optIn\":\"" + text + "\","), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// The operator tool against the running agent; SIGTERM ends it with
// status 0.
TEST_F(AgentBinaryE2eTest, OperatorToolThenSigterm) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string guid = GuidOf(w.TelemetryConf());
  ASSERT_TRUE(IsVersion4Guid(guid)) << w.TelemetryConf();

  const std::vector<std::string> order = DropDataFiles(w);
  const std::string document = w.root() + "/world/run/document.json";
  Finished collected = w.Ctl({"collect", "-o", document});
  EXPECT_EQ(collected.status, 0) << collected.out << collected.err;
  ExpectDocument(env::ReadTestFile(document), guid, order);
  const std::vector<std::string> kept{"keep.d", "keep.d/inner.json"};
  EXPECT_EQ(DirectoryListingAfterCollection(w, kept), kept);

  // On standard output: the same document, for one new file.
  env::WriteTestFile(w.paths().data_dir + "null.json", "null");
  collected = w.Ctl({"collect"});
  EXPECT_EQ(collected.status, 0) << collected.err;
  ExpectDocument(collected.out.substr(0, collected.out.find_last_not_of('\n') + 1), guid,
                 {"null.json"});

  Finished opt_in = w.Ctl({"opt-in", "maybe"});
  EXPECT_EQ(opt_in.status, 0) << opt_in.out << opt_in.err;
  EXPECT_EQ(w.TelemetryConf(), Conf("maybe", guid));

  Finished port = w.Ctl({"port", "8002"});
  EXPECT_EQ(port.status, 0) << port.out << port.err;
  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  ExpectRegistration(regs[0], "8000", guid);
  ExpectRegistration(regs[1], "8002", guid);

  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// The agent killed (SIGKILL) while a collection's reply is on its way to a
// peer that has not read it: the files it took wait in its staging folder.
// The next start puts them back before the endpoint serves, and the next
// collection hands them over.
TEST_F(AgentBinaryE2eTest, KilledMidDeliveryLosesNoFileAfterRestart) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string data = w.paths().data_dir;
  // One file far larger than the socket buffers holds the reply up.
  env::WriteTestFile(data + "big.json",
                     R"({"UMXService":"big","pad":")" + std::string(32 << 20, 'p') + "\"}");
  env::WriteTestFile(data + "small.json", R"({"UMXService":"small"})");
  auto peer = netrpc::TestClient::Connect(65302);
  ASSERT_TRUE(peer.ok()) << peer.status().ToString();
  gob::Record arg(agent::GetHealthReqSchema());
  arg.SetUint("RunID", 1);
  ASSERT_TRUE((*peer)->SendCall("Handler.GetTelemetryHandler", 1, arg).ok());
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        return !std::filesystem::exists(data + "big.json") &&
               !std::filesystem::exists(data + "small.json");
      },
      10s))
      << "the collection took the files";
  w.agent().Signal(SIGKILL);
  EXPECT_EQ(w.agent().Wait(10s), 128 + SIGKILL);
  peer->reset();

  w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("Put back 2 telemetry files of an interrupted collection", 60s))
      << w.Diagnostics();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const std::vector<std::string> log = w.LogMessages();
        return std::count(log.begin(), log.end(), "Agent started Successfully") == 2;
      },
      60s));
  EXPECT_EQ(DirectoryListing(w), (std::vector<std::string>{"big.json", "small.json"}));
  const std::string document = w.root() + "/world/run/document.json";
  Finished collected = w.GoPeer({"collect", document});
  ASSERT_EQ(collected.status, 0) << collected.err;
  const std::string doc = env::ReadTestFile(document);
  EXPECT_NE(doc.find("\"UMXService\": \"big\""), std::string::npos);
  EXPECT_NE(doc.find("\"UMXService\": \"small\""), std::string::npos);
  EXPECT_TRUE(DirectoryListingAfterCollection(w, {}).empty());
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// The log is re-opened at every RPC call, so rotation loses no line: by
// renaming (the next call creates the file anew) and by copy and truncate
// (the handle appends, so writing goes on at the new end, without a hole).
TEST_F(AgentBinaryE2eTest, LogRotationByRenameOrCopyTruncateLosesNoLine) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string log = w.paths().log_file;
  const std::vector<std::string> start_up = w.LogMessages();

  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Finished call = w.GoPeer({"call", "Handler.UpdateAgentConfig", "port", "8000"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(w.LogMessages(), (std::vector<std::string>{"agent config - {Asi:{AgtPort:8000}}"}));

  std::filesystem::copy_file(log, log + ".2");
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
  EXPECT_EQ(w.LogMessages(), (std::vector<std::string>{"Shutting down Telemetry agent"}));
  EXPECT_EQ(env::ReadTestFile(log).find('\0'), std::string::npos);

  // The rotated files keep what was written before.
  EXPECT_NE(std::find(start_up.begin(), start_up.end(), "Agent started Successfully"),
            start_up.end());
  EXPECT_EQ(env::ReadTestFile(log + ".1").size(), [&] {
    size_t n = 0;
    for (const std::string& m : start_up) n += 20 + m.size() + 1;
    return n;
  }());
  EXPECT_NE(env::ReadTestFile(log + ".2").find(" agent config - {Asi:{AgtPort:8000}}\n"),
            std::string::npos);
}

// Port 636 closed: the connection falls back to 389 with StartTLS. The
// answer's opt-in equals the stored one: nothing logged, nothing written
// but the new GUID.
TEST_F(AgentBinaryE2eTest, FallsBackTo389WhenLdapsIsClosed) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld(WithoutLdaps()));
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  std::vector<std::string> log = MainLog(w);
  ASSERT_GE(log.size(), 1u);
  const std::string failed = "Failed to stablish connection over port: 636, err: ";
  EXPECT_EQ(log[0].substr(0, failed.size()), failed);
  EXPECT_GT(log[0].size(), failed.size()) << "the error's text";
  const std::string guid = GuidOf(w.TelemetryConf());
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            Concat(kDiscoveryLines, {Registered("8000", guid), "Agent started Successfully"}));
  EXPECT_EQ(w.TelemetryConf(), Conf("yes", guid));
  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ExpectRegistration(regs[0], "8000", guid);
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// 503 is retried after 10 seconds (real time); the second answer, 200,
// completes start-up. The retry logs nothing: the status file shows it
// while the agent waits, and the attempts once registered.
TEST_F(AgentBinaryE2eTest, RegistrationAnswered503Then200) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(
      StartWorld(Answering({R"(503 {"error":"busy"})", R"(200 {"opt-in":"yes"})"})));
  World& w = world();
  auto started = std::chrono::steady_clock::now();
  w.StartAgent();
  std::string waiting;
  for (int i = 0; i < 200 && waiting.find("\"attempts\":1,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    waiting = w.StatusFile();
  }
  EXPECT_NE(waiting.find("\"phase\":\"registering\""), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("\"running\":true,\"ok\":false,\"port\":\"8000\",\"attempts\":1,"
                         "\"lastStatus\":503,\"result\":\"\"}"),
            std::string::npos)
      << waiting;
  ASSERT_TRUE(w.WaitForLog("Agent started Successfully", 60s)) << w.Diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(w.StatusFile().find("\"running\":false,\"ok\":true,\"port\":\"8000\",\"attempts\":2,"
                                "\"lastStatus\":200,\"result\":\"yes\"}"),
            std::string::npos)
      << w.StatusFile();
  const std::string guid = GuidOf(w.TelemetryConf());
  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  ExpectRegistration(regs[0], "8000", guid);
  ExpectRegistration(regs[1], "8000", guid);
  EXPECT_EQ(MainLog(w),
            Concat(kDiscoveryLines, {Registered("8000", guid), "Opt-in information is set to yes",
                                     "Agent started Successfully"}));
  EXPECT_EQ(w.TelemetryConf(), Conf("yes", guid));
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGINT));
}

// 404 is not retried: status 32, the stored opt-in untouched.
TEST_F(AgentBinaryE2eTest, Registration404EndsWithStatus32) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld(Answering({R"(404 {"error":"unknown server"})"})));
  World& w = world();
  w.StartAgent();
  EXPECT_EQ(w.agent().Wait(60s), 32);
  const std::string guid = GuidOf(w.TelemetryConf());
  EXPECT_TRUE(IsVersion4Guid(guid)) << w.TelemetryConf();
  EXPECT_EQ(w.TelemetryConf(), Conf("no", guid));
  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ExpectRegistration(regs[0], "8000", guid);
  EXPECT_EQ(
      MainLog(w),
      Concat(kDiscoveryLines,
             {"Telemetry responded with error while registering agent SRV1: status code = 404, "
              "error = {\"error\":\"unknown server\"}",
              "Cannot register to telemetry server. Exiting."}));
}

// No telemetry server named in the directory: "no" is stored at the first
// failed attempt; SIGTERM during the wait that follows ends the process at
// once (signals are not handled before start-up completes).
TEST_F(AgentBinaryE2eTest, SigtermDuringDiscoveryWaitEndsAtOnce) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld(NoTelemetryServerNamed()));
  World& w = world();
  w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("going to sleep for 120 seconds.", 60s));
  // While it waits, its status file says so, with the reason.
  const std::string reason =
      "Attribute telemetry-server-info not found, ctx O=acme (no container above this server "
      "in the directory names a telemetry server)";
  EXPECT_NE(w.StatusFile().find("\"phase\":\"discovering\",\"discovery\":{\"time\":\""),
            std::string::npos)
      << w.StatusFile();
  EXPECT_NE(w.StatusFile().find("\"ok\":false,\"result\":\"" + reason +
                                "\"},\"registration\":null,\"agentPort\":\"\",\"exit\":null}"),
            std::string::npos)
      << w.StatusFile();
  w.agent().Signal(SIGTERM);
  EXPECT_EQ(w.agent().Wait(5s), 128 + SIGTERM);
  const std::string guid = GuidOf(w.TelemetryConf());
  EXPECT_TRUE(IsVersion4Guid(guid)) << w.TelemetryConf();
  EXPECT_EQ(w.TelemetryConf(), Conf("no", guid));
  std::vector<std::string> log = w.LogMessages();
  TakeCertificateCheck(&log);
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "ldap admin bind succeeded",
                "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=servers,O=acme",
                "Attribute telemetry-server-info not found, ctx OU=servers,O=acme",
                "Attribute telemetry-server-info not found, ctx O=acme",
                "Telemetry server discovery attempt 1 of 2 failed: " + reason,
                "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
            }));
  EXPECT_TRUE(w.Registrations().empty());
}

// A second agent, and the arguments the agent takes: the second one is
// refused at once (status 1, one line naming the running agent) and leaves
// the log, the spool, the status file and the telemetry server alone;
// --version and --help print and end; any other argument is a usage error.
TEST_F(AgentBinaryE2eTest, SecondInstanceIsRefusedAndArgumentsAreHonest) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  env::WriteTestFile(w.paths().data_dir + "waiting.json", R"({"UMXService":"disk"})");
  const std::string log = env::ReadTestFile(w.paths().log_file);
  const std::string status = w.StatusFile();
  EXPECT_NE(status.find("\"pid\":" + std::to_string(w.agent().pid()) + ","), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"phase\":\"serving\""), std::string::npos) << status;
  EXPECT_EQ(env::ReadTestFile(w.paths().pid_file), std::to_string(w.agent().pid()) + "\n");

  Finished second = w.SecondAgent({});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "telemetry-agent: another instance is running (pid " +
                            std::to_string(w.agent().pid()) + ")\n");
  EXPECT_EQ(second.out, "");

  Finished version = w.SecondAgent({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "telemetry-agent 1.0.0\n");
  Finished help = w.SecondAgent({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: telemetry-agent [--version | --help]\n", 0), 0u) << help.out;
  for (const char* bad : {"-v", "--foreground", "extra"}) {
    Finished refused = w.SecondAgent({bad});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(refused.out, "") << bad;
    EXPECT_NE(refused.err.find("Usage: telemetry-agent"), std::string::npos) << refused.err;
  }

  EXPECT_EQ(env::ReadTestFile(w.paths().log_file), log);
  EXPECT_EQ(w.StatusFile(), status);
  EXPECT_EQ(env::ReadTestFile(w.paths().data_dir + "waiting.json"), R"({"UMXService":"disk"})");
  EXPECT_EQ(w.Registrations().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
  EXPECT_NE(w.StatusFile().find("\"phase\":\"stopping\""), std::string::npos);
}

// The service manager's side of readiness: a datagram socket that the test
// binds and reads, named in NOTIFY_SOCKET as systemd does.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    ::unlink(path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }
  // The next message, or "" after `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
  bool bound_ = false;
};

// The agent does its whole job under the unit's confinement (confined.sh:
// read-only system but its own paths, private /tmp and /dev, no new
// privileges, the unit's capabilities), and tells the service manager its
// phases: ready only once registered.
TEST_F(AgentBinaryE2eTest, WholeJobUnderTheUnitsConfinementWithReadiness) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  World& w = world();
  NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", "/run/notify.sock", 1);
  w.StartAgent(/*confined=*/true);
  ::unsetenv("NOTIFY_SOCKET");
  for (const char* phase :
       {"STATUS=starting", "STATUS=discovering", "STATUS=registering", "READY=1\nSTATUS=serving"}) {
    EXPECT_EQ(manager.Next(60s), phase);
  }
  ASSERT_TRUE(w.WaitForLog("Agent started Successfully", 10s)) << w.Diagnostics();

  // The confinement holds in the agent itself.
  std::string proc = env::ReadTestFile("/proc/" + std::to_string(w.agent().pid()) + "/status");
  EXPECT_NE(proc.find("NoNewPrivs:\t1\n"), std::string::npos) << proc;
  EXPECT_NE(proc.find("CapBnd:\t000000000000000f\n"), std::string::npos) << proc;

  const std::string guid = GuidOf(w.TelemetryConf());
  ASSERT_TRUE(IsVersion4Guid(guid)) << w.TelemetryConf();
  const std::vector<std::string> order = DropDataFiles(w);
  const std::string document = w.root() + "/world/run/document.json";
  Finished collected = w.GoPeer({"collect", document});
  ASSERT_EQ(collected.status, 0) << collected.err;
  ExpectDocument(env::ReadTestFile(document), guid, order);
  const std::vector<std::string> kept{"keep.d", "keep.d/inner.json"};
  EXPECT_EQ(DirectoryListingAfterCollection(w, kept), kept);

  Finished opt_in = w.GoPeer({"call", "Handler.TelemetryOptInHandler", "optin", "maybe"});
  EXPECT_EQ(opt_in.out, GoResult("Handler.TelemetryOptInHandler", 200, " Json=\"\"\n"));
  EXPECT_EQ(w.TelemetryConf(), Conf("maybe", guid));
  Finished port = w.GoPeer({"call", "Handler.UpdateAgentConfig", "port", "8001"});
  EXPECT_EQ(port.status, 0) << port.err;
  std::vector<Registration> regs = w.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  ExpectRegistration(regs[1], "8001", guid);
  EXPECT_NE(w.StatusFile().find("\"ok\":true,\"port\":\"8001\",\"attempts\":1,"
                                "\"lastStatus\":200,\"result\":\"yes\"},"),
            std::string::npos)
      << w.StatusFile();
  EXPECT_NE(w.StatusFile().find("\"agentPort\":\"8001\",\"exit\":null}"), std::string::npos)
      << w.StatusFile();

  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
  EXPECT_EQ(manager.Next(10s), "STOPPING=1\nSTATUS=stopping");
}

}  // namespace
}  // namespace e2e
