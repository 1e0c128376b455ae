#ifndef PLATFORM_HTTPS_TEST_SERVER_H_
#define PLATFORM_HTTPS_TEST_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace https::testing {

// What the test server answers to one request.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;      // gzip the body, with "Content-Encoding: gzip"
  bool close = false;     // drop the connection without answering
  bool truncate = false;  // announce 10 bytes more than sent, then close
  double delay_seconds = 0;
  // Instead of `body`: gzip that inflates to this many MiB of zeros (about
  // 1 KiB per MiB), made on the fly, with "Content-Encoding: gzip".
  int bomb_mib = 0;
  bool endless = false;  // body bytes without a length until the client goes away
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string client_cn;  // common name of the client certificate; "" when none
  std::string sni;        // the server name the client sent; "" when none
  std::string alpn;       // the protocol negotiated by ALPN; "" when none
  int peer_port = 0;      // the client's port: equal ports, one connection
  // Bytes of the answer's body the server got written to the connection
  // (the client's side took them, or its buffers did); -1 while writing.
  long long sent = -1;

  // The value of the first header named `name` (any case); "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct TestServerOptions {
  std::string cert = "server_name.pem";  // names in x509::testing::TestCertDir()
  std::string key = "server_name.key";
  std::string client_ca = "ca.pem";      // CA that client certificates must chain to
  std::string client_auth = "required";  // required, optional or none
};

// A real HTTPS server (Python's ssl and http.server, testdata/test_server.py)
// on 127.0.0.1 with a free port, demanding client certificates by default.
// It records every request and answers from a script. The process ends
// with this object (and, should the test die, when its input closes).
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>" and "localhost:<port>".
  std::string IpAddr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string NameAddr() const { return "localhost:" + std::to_string(port_); }

  // Queues answers, used one per request in order; then the default one.
  void Script(const std::vector<Answer>& answers);
  void SetDefault(const Answer& answer);
  std::vector<RecordedRequest> Requests();

 private:
  // Every command is answered at once; a server silent for this long is
  // stuck and is killed.
  static constexpr std::chrono::seconds kAnswerLimit{10};

  std::string Command(const std::string& line);
  static std::string Fields(const Answer& a);
  // One line of the server's output, without its line feed; false at its
  // end or after kAnswerLimit.
  bool ReadLine(std::string* line);

  pid_t pid_ = -1;
  FILE* to_ = nullptr;   // its standard input
  int from_ = -1;        // its standard output
  std::string pending_;  // read from `from_`, not yet handed out
  int port_ = 0;
};

// A TCP port on 127.0.0.1 where nothing listens (bound once, then closed).
int UnusedPort();

}  // namespace https::testing

#endif  // PLATFORM_HTTPS_TEST_SERVER_H_
