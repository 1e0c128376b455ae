#include "tools/rpc_client.h"

#include <chrono>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "telemetry/agent/records/record_schemas.h"
#include "tools/fake_agent.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

gob::Record PortArg(const std::string& port) {
  gob::Record arg(agent::AgtPelInfoSchema());
  arg.MutableStruct("Asi")->SetString("AgtPort", port);
  return arg;
}

gob::Record OptInArg(const std::string& value) {
  gob::Record arg(agent::OptInReqSchema());
  arg.SetString("OptInInfo", value);
  return arg;
}

// Several calls on one connection, against the captured exchanges: later
// calls carry the next Seq and no type definitions, and a failed call's
// body (with definitions the next reply needs) is taken in and skipped.
TEST(RpcClientTest, SeveralCallsOnOneConnection) {
  struct Case {
    const char* scenario;
    const char* first_method;
    gob::Record first_arg;
    const char* first_error;
    const char* second_method;
    gob::Record second_arg;
    int64_t second_code;
  };
  const Case cases[] = {
      {"two_calls", "Handler.TelemetryOptInHandler", OptInArg("yes"), "",
       "Handler.TelemetryOptInHandler", OptInArg("yes"), 200},
      {"unknown_method", "Handler.NoSuchMethod", PortArg("8001"),
       "rpc: can't find method Handler.NoSuchMethod", "Handler.UpdateAgentConfig", PortArg("8001"),
       0},
      {"unknown_method_fresh_server", "Handler.NoSuchMethod", PortArg("8001"),
       "rpc: can't find method Handler.NoSuchMethod", "Handler.UpdateAgentConfig", PortArg("8001"),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string s2c = ReadVector(std::string(c.scenario) + ".s2c.bin");
    const std::string c2s = ReadVector(std::string(c.scenario) + ".c2s.bin");
    FakeAgent agent(FakeAgent::Replay(s2c));
    {
      base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent.address(), {});
      ASSERT_TRUE(client.ok()) << client.status().ToString();
      gob::Record reply(agent::RPCRespSchema());

      base::Result<CallResult> first = (*client)->Call(c.first_method, c.first_arg, &reply);
      ASSERT_TRUE(first.ok()) << first.status().ToString();
      EXPECT_EQ(first->error, c.first_error);

      base::Result<CallResult> second = (*client)->Call(c.second_method, c.second_arg, &reply);
      ASSERT_TRUE(second.ok()) << second.status().ToString();
      EXPECT_EQ(second->error, "");
      EXPECT_EQ(reply.GetInt("HttpRespCode"), c.second_code);
      EXPECT_FALSE(reply.GetBool("Err"));
      // A reset could discard what the agent has not read yet.
      (*client)->CloseInOrder();
    }
    EXPECT_EQ(agent.Finish().stream, c2s);
  }
}

// The agent counts a collection delivered on an in-order close, so only
// CloseInOrder() may send one: a client that is merely done with (or a
// process that dies, see tests/e2e) resets the connection.
TEST(RpcClientTest, OnlyCloseInOrderClosesInOrder) {
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "CloseInOrder" : "destroyed");
    FakeAgent agent(FakeAgent::Replay(ReadVector("optin_ok.s2c.bin")));
    {
      base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent.address(), {});
      ASSERT_TRUE(client.ok()) << client.status().ToString();
      gob::Record reply(agent::RPCRespSchema());
      ASSERT_TRUE((*client)->Call("Handler.TelemetryOptInHandler", OptInArg("yes"), &reply).ok());
      if (in_order) (*client)->CloseInOrder();
    }
    EXPECT_EQ(agent.Finish().ending, in_order ? "closed" : "reset");
  }
}

TEST(RpcClientTest, AgentThatNeverAnswersIsGivenUp) {
  ClientOptions options;
  options.connect_timeout = 100ms;
  options.call_timeout = 100ms;
  {
    // Silent after the connection is accepted: the CONNECT exchange counts
    // against the connect time limit.
    FakeAgent agent(FakeAgent::Script{"", "", true});
    base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent.address(), options);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.status().message(), "reading the answer to CONNECT: read: i/o timeout");
  }
  {
    // Connected, but the call is never answered.
    FakeAgent agent(FakeAgent::Replay(""));
    base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent.address(), options);
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    gob::Record reply(agent::RPCRespSchema());
    base::Result<CallResult> result =
        (*client)->Call("Handler.UpdateAgentConfig", PortArg("8001"), &reply);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().message(), "reading the reply header: read: i/o timeout");
    // The stream is somewhere inside a reply: no further calls.
    EXPECT_FALSE((*client)->Call("Handler.UpdateAgentConfig", PortArg("8001"), &reply).ok());
  }
}

TEST(RpcClientTest, ReplyOfTheWrongShapeIsAnError) {
  FakeAgent agent(FakeAgent::Replay(ReadVector("optin_ok.s2c.bin")));
  base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent.address(), {});
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  // HttpRespCode arrives as a signed integer; a record that wants it
  // unsigned does not fit.
  static const gob::StructSchema kWrong{"Wrong", {{"HttpRespCode", gob::Kind::kUint}}};
  gob::Record reply(kWrong);
  base::Result<CallResult> result =
      (*client)->Call("Handler.TelemetryOptInHandler", OptInArg("yes"), &reply);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.status().message(), HasSubstr("reading the reply: gob:"));
}

TEST(RpcClientTest, NamesAndIpv6Addresses) {
  const std::string s2c = ReadVector("port_update.s2c.bin");
  {
    // "localhost" may resolve to ::1 first, where nothing listens: the next
    // address is tried.
    FakeAgent agent(FakeAgent::Replay(s2c));
    base::Result<std::unique_ptr<RpcClient>> client =
        RpcClient::Dial("localhost:" + std::to_string(agent.port()), {});
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    gob::Record reply(agent::RPCRespSchema());
    EXPECT_TRUE((*client)->Call("Handler.UpdateAgentConfig", PortArg("8001"), &reply).ok());
  }
  FakeAgent agent6(FakeAgent::Replay(s2c), /*ipv6=*/true);
  if (!agent6.listening()) GTEST_SKIP() << "no IPv6 loopback";
  base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(agent6.address(), {});
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  gob::Record reply(agent::RPCRespSchema());
  EXPECT_TRUE((*client)->Call("Handler.UpdateAgentConfig", PortArg("8001"), &reply).ok());
}

}  // namespace
}  // namespace ctl
