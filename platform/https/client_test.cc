/*
 * Runs the HTTPS client end to end against a scripted TLS server in a child process. A typical
 * test starts a TestServer, queues the answers it wants, posts through a Client built from test
 * certificates, and then checks both sides: the result, flattened to one string by Outcome, and
 * the requests the server recorded. Answers must be queued before the request that is to receive
 * them and are used up in order; with none queued, the tests expect 200 with the body {}. No
 * server is shared between tests, so their records do not mix.
 */
#include "platform/https/client.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/https/test_server.h"
#include "platform/x509/test_certs.h"

namespace https {
namespace {

using testing::Answer;
using testing::RecordedRequest;
using testing::TestServer;
using testing::TestServerOptions;
using x509::testing::ReadTestCert;

// The files add up to one set of trust anchors; an empty list gives an empty store.
x509::TrustStore Store(const std::vector<std::string>& names) {
  x509::TrustStore store;
  for (const std::string& n : names) store.AppendCertsFromPem(ReadTestCert(n));
  return store;
}

// A pair that cannot be loaded is reported with EXPECT, since ASSERT needs a function returning
// void. The test then goes on with the empty identity instead of reading a failed result.
x509::KeyPair Identity(const std::string& cert, const std::string& key) {
  base::Result<x509::KeyPair> pair = x509::MakeKeyPair(ReadTestCert(cert), ReadTestCert(key));
  EXPECT_TRUE(pair.ok()) << pair.status().ToString();
  return pair.ok() ? *pair : x509::KeyPair();
}

// Far longer than any answer of the test server takes.
constexpr std::chrono::seconds kRequestLimit(300);
// 1048576 bytes. The error texts expected by the body limit tests contain this number, so they
// change with it.
constexpr size_t kBodyLimit = 1024 * 1024;

// Trusts ca.pem alone and offers the client.pem identity. Tests that vary either of them construct
// a Client directly, and tests about connection reuse keep one client for all their requests.
std::unique_ptr<Client> MakeClient(std::chrono::milliseconds timeout = kRequestLimit) {
  return std::make_unique<Client>(Store({"ca.pem"}), Identity("client.pem", "client.key"), timeout,
                                  kBodyLimit);
}

// The parts are joined as they are: `addr` must already contain the port, and `path` must begin
// with a slash.
std::string Url(const std::string& addr, const std::string& path = "/api/v1/telemetry/register") {
  return "https://" + addr + path;
}

// "status body" or "error: <text>" or "body error: <text>".
std::string Outcome(const base::Result<Response>& r) {
  // The request's own status comes first, because there is no answer to look into when it failed.
  // A body error hides the status code and the bytes read, so tests that need those look at the
  // Response itself.
  if (!r.ok()) return "error: " + r.status().message();
  if (!r->body_status.ok()) return "body error: " + r->body_status.message();
  return std::to_string(r->status) + " " + r->body;
}

TEST(HttpsClientTest, PostCarriesBodyHeadersAndClientCertificate) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.status = 201, .body = R"({"opt-in":"yes"})"}});
  auto client = MakeClient();
  base::Result<Response> r =
      client->Post(Url(server.NameAddr()), "application/json", R"({"name":"a"})");
  ASSERT_EQ(Outcome(r), R"(201 {"opt-in":"yes"})");

  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/v1/telemetry/register");
  EXPECT_EQ(q.body, R"({"name":"a"})");
  EXPECT_EQ(q.Header("Host"), server.NameAddr());
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  // {"name":"a"} is 12 bytes long.
  EXPECT_EQ(q.Header("Content-Length"), "12");
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.Header("User-Agent"), kUserAgent);
  EXPECT_FALSE(q.HasHeader("Accept"));
  EXPECT_FALSE(q.HasHeader("Expect"));
  EXPECT_FALSE(q.HasHeader("Cookie"));
  EXPECT_FALSE(q.HasHeader("Authorization"));
  // The five are Host, Content-Type, Content-Length, Accept-Encoding and User-Agent, each checked
  // above. The count catches any further header, including ones not named in the checks for
  // absence.
  EXPECT_EQ(q.headers.size(), 5u);
  EXPECT_EQ(q.client_cn, "agent.example.test");
  // The server name is sent without the port, unlike the Host header.
  EXPECT_EQ(q.sni, "localhost");
  EXPECT_EQ(q.alpn, "");  // no protocol negotiation: HTTP/2 is never offered
}

TEST(HttpsClientTest, LargeBodyIsSentWithoutContinueRoundTrip) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Some HTTP libraries add "Expect: 100-continue" to large posts by themselves and then wait for
  // an interim answer, so a two-byte body would not show the difference. 204800 bytes also exceed
  // one TLS record, which holds at most 16384, so the body has to arrive whole from at least 13 of
  // them.
  std::string big(200 * 1024, 'x');
  EXPECT_EQ(Outcome(MakeClient()->Post(Url(server.NameAddr()), "text/plain", big)), "200 {}");
  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

TEST(HttpsClientTest, IpAddressHostIsCheckedAgainstIpSansWithoutSni) {
  // This certificate has to match the address itself. SNI is defined for host names only, so the
  // server must see none, while Host still carries the address and port.
  TestServer server({.cert = "server_ip.pem", .key = "server_ip.key"});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Outcome(MakeClient()->Post(Url(server.IpAddr()), "application/json", "{}")), "200 {}");
  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "");
  EXPECT_EQ(reqs[0].Header("Host"), server.IpAddr());
}

TEST(HttpsClientTest, UnverifiedServersAreRefused) {
  struct Case {
    const char* name;
    std::string cert;
    bool by_ip;
  } cases[] = {
      {"chain to an untrusted CA", "server_untrusted", false},
      {"chain to an untrusted CA, by IP", "server_untrusted", true},
      {"certificate for another name", "server_other", false},
      {"certificate for another IP", "server_ip2", true},
      {"name only in the common name", "server_cn_only", false},
      {"DNS name certificate reached by IP", "server_name", true},
  };
  // One client goes through all the cases, each against a new server, because the certificate is
  // fixed when the server starts.
  auto client = MakeClient();
  for (const Case& c : cases) {
    TestServer server({.cert = c.cert + ".pem", .key = c.cert + ".key"});
    ASSERT_TRUE(server.ok()) << c.name;
    const std::string url = Url(c.by_ip ? server.IpAddr() : server.NameAddr());
    base::Result<Response> r = client->Post(url, "application/json", "{}");
    EXPECT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix test. The reason
    // after the prefix is left open and only printed on failure.
    EXPECT_EQ(r.status().message().rfind("Post \"" + url + "\": ", 0), 0u)
        << c.name << ": " << r.status().message();
    // With nothing recorded, the refusal came before any HTTP request reached the server.
    EXPECT_TRUE(server.Requests().empty()) << c.name;
  }
}

TEST(HttpsClientTest, EveryCertificateOfTheStoreIsATrustAnchor) {
  // The server sends its leaf alone; the leaf's issuer is an intermediate.
  TestServer server({.cert = "server_inter.pem", .key = "server_inter.key"});
  ASSERT_TRUE(server.ok());
  // The chain may end at the intermediate, although it is not a root: being in the store is
  // enough.
  Client inter_only(Store({"inter.pem"}), Identity("client.pem", "client.key"), kRequestLimit,
                    kBodyLimit);
  EXPECT_EQ(Outcome(inter_only.Post(Url(server.NameAddr()), "application/json", "{}")), "200 {}");
  // Here the intermediate is missing on both sides: the server does not send it and the store does
  // not hold it. The leaf cannot be linked to the root, so the request fails.
  Client root_only(Store({"ca.pem"}), Identity("client.pem", "client.key"), kRequestLimit,
                   kBodyLimit);
  EXPECT_FALSE(root_only.Post(Url(server.NameAddr()), "application/json", "{}").ok());
}

// The same default server certificate is accepted by clients that trust ca.pem, so the refusal
// comes from the empty store alone. It must not be taken as a request to use some default set of
// CAs.
TEST(HttpsClientTest, EmptyTrustStoreTrustsNothing) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  Client client(x509::TrustStore(), Identity("client.pem", "client.key"), kRequestLimit,
                kBodyLimit);
  EXPECT_FALSE(client.Post(Url(server.NameAddr()), "application/json", "{}").ok());
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpsClientTest, ClientIdentity) {
  struct Case {
    const char* name;
    std::string cert;  // "" for the empty identity
    std::string client_auth;
    std::string want;  // client CN seen by the server, or "refused"
  } cases[] = {
      {"leaf with its intermediate", "client_chain", "required", "chain.example.test"},
      {"RSA", "client_rsa", "required", "rsa.example.test"},
      {"Ed25519", "client_ed25519", "required", "ed25519.example.test"},
      {"untrusted by the server", "client_untrusted", "required", "refused"},
      {"empty identity, certificate demanded", "", "required", "refused"},
      {"empty identity offers none", "", "optional", ""},
  };
  for (const Case& c : cases) {
    // The client certificate policy is a start-up argument of the server, so each case needs its
    // own.
    TestServer server({.client_auth = c.client_auth});
    ASSERT_TRUE(server.ok());
    x509::KeyPair identity =
        c.cert.empty() ? x509::KeyPair() : Identity(c.cert + ".pem", c.cert + ".key");
    Client client(Store({"ca.pem"}), identity, kRequestLimit, kBodyLimit);
    base::Result<Response> r = client.Post(Url(server.NameAddr()), "application/json", "{}");
    std::vector<RecordedRequest> reqs = server.Requests();
    // "refused" is made up here for any outcome other than one successful request with one record.
    // That keeps it apart from an accepted request without a certificate: with "optional" the
    // empty identity gives "", with "required" it gives "refused".
    std::string got = r.ok() && reqs.size() == 1 ? reqs[0].client_cn : "refused";
    EXPECT_EQ(got, c.want) << c.name << ": " << Outcome(r);
  }
}

// The handshake alone: the server's verdict on the client certificate
// counts (under TLS 1.3 it comes after the client's side is done), and the
// server sees no request.
TEST(HttpsClientTest, HandshakeWithoutRequest) {
  struct Case {
    const char* name;
    std::string server_cert;
    std::string client_cert;  // "" for the empty identity
    const char* error;        // part of the error; "" when accepted
  } cases[] = {
      {"accepted", "server_name", "client", ""},
      {"client certificate from an untrusted CA", "server_name", "client_untrusted", "alert"},
      {"no client certificate", "server_name", "", "alert"},
      {"server from an untrusted CA", "server_untrusted", "client", "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.cert = c.server_cert + ".pem", .key = c.server_cert + ".key"});
    ASSERT_TRUE(server.ok());
    // An empty name must not reach Identity, which would look for a file called ".pem".
    x509::KeyPair identity = c.client_cert.empty()
                                 ? x509::KeyPair()
                                 : Identity(c.client_cert + ".pem", c.client_cert + ".key");
    Client client(Store({"ca.pem"}), identity, kRequestLimit, kBodyLimit);
    const std::string url = Url(server.NameAddr(), "/");
    // The second ten seconds are only an upper bound on the wait for the verdict: an alert or a
    // session ticket ends it sooner. Ten seconds of silence would count as acceptance, so a much
    // shorter wait could let a slow alert go unnoticed.
    base::Status s = client.Handshake(url, std::chrono::seconds(10), std::chrono::seconds(10));
    if (c.error[0] == '\0') {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message().rfind("Handshake \"" + url + "\": ", 0), 0u) << s.message();
      // The alert, unless the server's reset overtook it.
      EXPECT_TRUE(s.message().find(c.error) != std::string::npos ||
                  s.message().find("broke right after the handshake") != std::string::npos)
          << s.message();
    }
    // This holds for the accepted case too, since the handshake alone sends no HTTP.
    EXPECT_TRUE(server.Requests().empty());
  }
  // Nothing listens on this port, so connecting fails and the zero verdict wait passed as {} never
  // matters.
  const std::string nobody = Url("127.0.0.1:" + std::to_string(testing::UnusedPort()), "/");
  EXPECT_FALSE(MakeClient()->Handshake(nobody, std::chrono::seconds(10), {}).ok());
}

TEST(HttpsClientTest, GzipAnswerIsDecoded) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // The body is given in plain form and the flag leaves the compression to the server, so the
  // expected text is the same as the scripted one.
  server.Script({{.body = R"({"opt-in":"no"})", .gzip = true}});
  base::Result<Response> r = MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}");
  EXPECT_EQ(Outcome(r), R"(200 {"opt-in":"no"})");
}

TEST(HttpsClientTest, BrokenGzipIsABodyError) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // The header claims gzip while the gzip flag stays off, so the bytes go out as they are and
  // cannot be decoded. The answer itself has arrived by then, so the request succeeds with its
  // status and only body_status fails.
  server.Script({{.body = "not gzip", .headers = {{"Content-Encoding", "gzip"}}}});
  base::Result<Response> r = MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}");
  // ASSERT rather than EXPECT, because the lines below read the Response through r.
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_status.ok());
}

TEST(HttpsClientTest, TruncatedBodyIsABodyError) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.body = "partial", .truncate = true}});
  base::Result<Response> r = MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}");
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_FALSE(r->body_status.ok());
  // What arrived before the break is kept next to the error, not thrown away.
  EXPECT_EQ(r->body, "partial");
}

TEST(HttpsClientTest, BodyLimitCountsDecodedBytes) {
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail. The compressed case sends far
  // fewer bytes than the limit and must still fail, which shows that decoded bytes are counted.
  const std::string at_limit(kBodyLimit, 'a');
  const std::string too_large =
      "body error: http: response body too large (over 1048576 bytes after decoding)";
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"exactly the limit", {.body = at_limit}, "200 " + at_limit},
      {"one byte more", {.body = at_limit + "a"}, too_large},
      {"one byte more, compressed to a few hundred",
       {.body = at_limit + "a", .gzip = true},
       too_large},
  };
  TestServer server;
  ASSERT_TRUE(server.ok());
  auto client = MakeClient();
  for (const Case& c : cases) {
    // One answer is queued just before its request. Client and server are shared by the cases, so
    // a body cut off at the limit must not spoil the request after it.
    server.Script({c.answer});
    base::Result<Response> r = client->Post(Url(server.NameAddr()), "application/json", "{}");
    EXPECT_EQ(Outcome(r), c.want) << c.name;
  }
}

// The peak resident memory of this process, in KiB; `reset` first makes
// the current size the peak.
long PeakRssKib(bool reset = false) {
  if (reset) {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
      // On Linux, writing 5 to clear_refs sets the peak, VmHWM, back to the present resident size.
      // If the file cannot be opened, the old peak stays.
      fputs("5", f);
      fclose(f);
    }
  }
  FILE* f = fopen("/proc/self/status", "r");
  // Returned unchanged when the status file cannot be read or has no VmHWM line.
  long kib = -1;
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    // The blank in the format matches any run of spaces and tabs, so the padding before the number
    // does not matter.
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (f != nullptr) fclose(f);
  return kib;
}

// 2 MB of gzip that inflates to 2 GiB: decoding stops at the limit, and
// memory stays small.
TEST(HttpsClientTest, GzipBombStopsAtTheBodyLimit) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.bomb_mib = 2048}});
  // Taken after the server is up and before the client exists, so the growth includes the client's
  // own memory. The server's memory is not part of it, as it is another process.
  const long before = PeakRssKib(/*reset=*/true);
  base::Result<Response> r = MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}");
  const long peak = PeakRssKib();
  // The first 50 characters end inside the number 1048576, which is enough to identify the error.
  EXPECT_EQ(Outcome(r).substr(0, 50), "body error: http: response body too large (over 10");
  ASSERT_TRUE(r.ok());
  EXPECT_LE(r->body.size(), kBodyLimit);
  // Both values are in KiB, so the bound is 64 MiB: ample for a 1 MiB body and buffers, yet a
  // small fraction of the 2048 MiB that full decoding would take.
  EXPECT_LT(peak - before, 64 * 1024)
      << "peak resident memory grew by " << (peak - before) << " KiB";
}

// A redirect whose body never ends: the body is not read (the server's
// writes stop once its buffers and ours are full and the connection is
// dropped), and the redirect is followed.
TEST(HttpsClientTest, RedirectBodyIsNotRead) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.status = 307, .body = "", .headers = {{"Location", "/next"}}, .endless = true},
                 {.body = "done"}});
  // A client that did read the endless body would only stop at its time limit, so 30 seconds
  // replace the usual 300 to make that failure come sooner.
  base::Result<Response> r =
      MakeClient(std::chrono::seconds(30))->Post(Url(server.NameAddr()), "application/json", "{}");
  EXPECT_EQ(Outcome(r), "200 done");
  std::vector<RecordedRequest> reqs;
  // The redirect can be followed before the server notices the dropped connection. The record is
  // therefore polled for up to 500 times 10 ms, about 5 seconds, until `sent` is no longer
  // negative, which means the writing has ended.
  for (int i = 0; i < 500; ++i) {
    reqs = server.Requests();
    if (reqs.size() == 2 && reqs[0].sent >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/next");
  EXPECT_GE(reqs[0].sent, 0) << "the server still writes the redirect's body";
  // 64 MiB leaves room for what the socket buffers of both sides take in before the writes stop.
  EXPECT_LT(reqs[0].sent, 64LL << 20);
}

TEST(HttpsClientTest, RedirectsAreFollowed) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // The two redirects cover both forms of Location: a path, resolved against the current URL, and
  // an absolute URL.
  server.Script({
      {.status = 307, .body = "", .headers = {{"Location", "/second"}}},
      {.status = 302,
       .body = "",
       .headers = {{"Location", "https://" + server.NameAddr() + "/third"}}},
      {.status = 200, .body = "done"},
  });
  base::Result<Response> r =
      MakeClient()->Post(Url(server.NameAddr(), "/first"), "application/json", "{}");
  EXPECT_EQ(Outcome(r), "200 done");
  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // 307 keeps the method and body; 302 turns the POST into a GET without one.
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path + " " + reqs[1].body, "POST /second {}");
  // The expected text ends in a blank because the empty body is joined on after it.
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path + " " + reqs[2].body, "GET /third ");
}

TEST(HttpsClientTest, RedirectToPlainHttpIsRefused) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.status = 307,
                  .body = "",
                  .headers = {{"Location", "http://" + server.NameAddr() + "/x"}}}});
  base::Result<Response> r = MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}");
  // The error names the redirect's target, not the URL that was posted to.
  EXPECT_EQ(Outcome(r), "error: Post \"http://" + server.NameAddr() +
                            "/x\": unsupported protocol scheme \"http\"");
  // The one record is the original request; the plain http target was not contacted.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpsClientTest, TenthRedirectInARowFails) {
  // With 9 redirects, /r0 to /r8 redirect and /r9 gets "end": ten requests. With 10, /r0 to /r9
  // all redirect, and the tenth of these answers fails the request before /r10 is asked for. That
  // is again ten requests, but the error names /r10 and the queued "end" stays unused.
  for (int redirects : {9, 10}) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    std::vector<Answer> answers;
    for (int i = 1; i <= redirects; ++i) {
      answers.push_back(
          {.status = 308, .body = "", .headers = {{"Location", "/r" + std::to_string(i)}}});
    }
    answers.push_back({.status = 200, .body = "end"});
    server.Script(answers);
    base::Result<Response> r =
        MakeClient()->Post(Url(server.NameAddr(), "/r0"), "application/json", "{}");
    if (redirects == 9) {
      EXPECT_EQ(Outcome(r), "200 end");
      EXPECT_EQ(server.Requests().size(), 10u);
    } else {
      EXPECT_EQ(Outcome(r), "error: Post \"https://" + server.NameAddr() +
                                "/r10\": stopped after 10 redirects");
      EXPECT_EQ(server.Requests().size(), 10u);
    }
  }
}

TEST(HttpsClientTest, ThreeHundredWithoutRedirectStatusIsHandedBack) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Either half alone is not a redirect: 300 is not a followed status even with a Location, and
  // 302 without a Location gives nowhere to go. Both are returned as ordinary answers with their
  // bodies, and /x is not requested.
  server.Script({{.status = 300, .body = "choices", .headers = {{"Location", "/x"}}},
                 {.status = 302, .body = "no location"}});
  auto client = MakeClient();
  EXPECT_EQ(Outcome(client->Post(Url(server.NameAddr()), "application/json", "{}")), "300 choices");
  EXPECT_EQ(Outcome(client->Post(Url(server.NameAddr()), "application/json", "{}")),
            "302 no location");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpsClientTest, ConnectionsAreReused) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Kept across the loop, since the open connection belongs to the client.
  auto client = MakeClient();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Outcome(client->Post(Url(server.NameAddr()), "application/json", "{}")), "200 {}");
  }
  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The peer port is the client's end of the TCP connection, so equal ports mean the same
  // connection.
  EXPECT_EQ(reqs[0].peer_port, reqs[1].peer_port);
  EXPECT_EQ(reqs[1].peer_port, reqs[2].peer_port);
}

TEST(HttpsClientTest, ConcurrentRequestsFromSeveralThreads) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // A default answer is used because the order in which the threads' requests arrive is not fixed.
  // The delay of 50 ms makes requests overlap instead of finishing one by one.
  server.SetDefault({.body = "ok", .delay_seconds = 0.05});
  auto client = MakeClient();
  constexpr int kThreads = 6;
  constexpr int kEach = 3;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run. Everything else is
    // captured by reference, so the threads must be joined before this scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        // Failures are only counted here; the main thread compares the total, 6 times 3, after the
        // join.
        if (Outcome(client->Post(Url(server.NameAddr()), "text/plain", body)) == "200 ok") ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HttpsClientTest, ProxySettingsInTheEnvironmentAreIgnored) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Nothing listens on this port, so a client that obeyed the variables would fail to connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // Set before the client is created, so reading them at construction or at request time would
    // both be caught. The server is already running and does not inherit them.
    setenv(var, proxy.c_str(), 1);
  }
  EXPECT_EQ(Outcome(MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}")),
            "200 {}");
  // The environment belongs to the whole process, so later tests would see the variables. The
  // check above is an EXPECT, which does not return, so this clean-up is reached even when it
  // fails.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(var);
  }
}

TEST(HttpsClientTest, TimeLimitCoversTheWholeRequest) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // The answer comes after 3 s and the limit is 300 ms, so time runs out while waiting for the
  // answer. No status has arrived yet, so the request itself fails rather than its body.
  server.Script({{.delay_seconds = 3}});
  base::Result<Response> r = MakeClient(std::chrono::milliseconds(300))
                                 ->Post(Url(server.NameAddr()), "application/json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("Client.Timeout exceeded"), std::string::npos)
      << r.status().message();
}

TEST(HttpsClientTest, NoListenerIsASendingFailure) {
  const std::string url = Url("127.0.0.1:" + std::to_string(testing::UnusedPort()));
  base::Result<Response> r = MakeClient()->Post(url, "application/json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("Post \"" + url + "\": ", 0), 0u) << r.status().message();
}

TEST(HttpsClientTest, DroppedConnectionIsASendingFailure) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  server.Script({{.close = true}});
  EXPECT_FALSE(MakeClient()->Post(Url(server.NameAddr()), "application/json", "{}").ok());
  // The request did arrive and only its answer is missing. A single record also shows that the
  // client did not send it again.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpsClientTest, ReusedConnectionDroppedWithoutAnswerIsNotResent) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // The third answer is the bait: if the client resent the second request by itself, it would
  // receive "third" and the server would record three requests instead of two. The caller's next
  // Post gets it instead, which also shows that the client recovers from the dropped connection.
  server.Script({{.body = "first"}, {.close = true}, {.body = "third"}});
  auto client = MakeClient();
  EXPECT_EQ(Outcome(client->Post(Url(server.NameAddr()), "text/plain", "1")), "200 first");
  base::Result<Response> r = client->Post(Url(server.NameAddr()), "text/plain", "2");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.Requests().size(), 2u) << Outcome(r);
  EXPECT_EQ(Outcome(client->Post(Url(server.NameAddr()), "text/plain", "3")), "200 third");
}

TEST(HttpsClientTest, CheckUrl) {
  // Needs no server, as only the URL's form is judged. An IPv6 address is accepted in brackets; a
  // port without a host, a blank in the host and schemes other than https are refused.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://10.0.0.1:19000/api/v1/telemetry/register", true},
      {"https://[fd00::1]:19000/x", true},
      {"https://host.example:19000/x", true},
      {"http://host/x", false},
      {"https://:19000/api", false},
      {"ftp://host/x", false},
      {"https://bad host:1/x", false},
  };
  for (const Case& c : cases) {
    base::Status s = CheckUrl(c.url);
    EXPECT_EQ(s.ok(), c.ok) << c.url << ": " << s.ToString();
    if (!s.ok()) {
      // The error must quote the URL exactly as it was passed in.
      EXPECT_EQ(s.message().rfind("parse \"" + c.url + "\": ", 0), 0u) << s.message();
    }
  }
}

}  // namespace
}  // namespace https
