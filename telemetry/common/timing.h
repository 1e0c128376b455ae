#ifndef TELEMETRY_COMMON_TIMING_H_
#define TELEMETRY_COMMON_TIMING_H_

#include <chrono>
#include <cstddef>

namespace telemetry {

using namespace std::chrono_literals;

// Every fixed wait, limit and port of the agent, named once.
inline constexpr std::chrono::seconds kFirstDiscoveryWait = 120s;  // doubled per failure
inline constexpr int kDiscoveryAttempts = 2;
inline constexpr std::chrono::seconds kRegistrationRetryWait = 10s;
inline constexpr int kMaxSendRetries = 3;         // sending failures retried while count <= 3
inline constexpr int kMaxUnavailableRetries = 5;  // 503/504 retried while count <= 5
inline constexpr std::chrono::seconds kHttpsRequestLimit = 300s;  // whole request, body included
inline constexpr std::chrono::seconds kLdapConnectLimit = 60s;    // TCP connect only
// A directory server that accepted the connection and went silent never
// answers by waiting longer: each TLS handshake, the StartTLS answer, the
// bind answer and each search's answer end the attempt after this long.
inline constexpr std::chrono::seconds kLdapAnswerLimit = 120s;
// The credential tool is killed (with its children) after this long; the
// discovery attempt then fails.
inline constexpr std::chrono::seconds kCredentialToolLimit = 60s;
// Most bytes of a registration answer's body, after gzip decoding; more
// fails the attempt (a compressed answer may inflate a thousandfold).
inline constexpr size_t kMaxRegistrationAnswerBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kRpcListenRetryWait = 5s;  // port 65302 briefly held
inline constexpr int kRpcListenReminderEvery = 120;  // failed listens between log lines: 10 min
// A reply that hands data files over counts as delivered once the peer's TCP
// stack has acknowledged all of it and then the peer closed in order, or
// this long passed without a reset.
inline constexpr std::chrono::seconds kDeliveryConfirmWait = 10s;
// An RPC connection that has not sent its request head this long after it
// was accepted is closed, however it trickles.
inline constexpr std::chrono::seconds kRequestHeadLimit = 5s;
// An RPC connection whose stream has held part of a call this long (counted
// from when the call began, however it trickles) may be closed to make room
// for a peer from another address, as an idle one may.
inline constexpr std::chrono::seconds kUnfinishedCallLimit = 5s;
// An RPC connection whose output makes no progress this long is closed.
inline constexpr std::chrono::minutes kOutputProgressLimit = 5min;
// The work pool's threads at most (every method call, the collections'
// parallel work, settling), and how long one stays without work before it
// ends: at rest the agent holds none.
inline constexpr int kWorkThreads = 20;
inline constexpr std::chrono::seconds kWorkThreadIdleLife = 10s;
// A data file that fails the check is left for a later collection while it
// was modified this recently: it may still be being written.
inline constexpr std::chrono::seconds kFreshFileAge = 60s;
// The most data files one collection takes (delivers or rejects); the rest
// wait for the next collection, so that a collection's memory follows its
// data, not the number of entries in the data directory. Files it leaves
// for later (modified within the last minute, unreadable, ...) do not
// count; the entries it looks at are bounded on their own.
inline constexpr size_t kMaxCollectionFiles = 65536;
inline constexpr size_t kMaxCollectionEntries = 4 * kMaxCollectionFiles;
// At exit, settling under way (a collection's files deleted or put back,
// and its summary line) is let finish for at most this long; a collection
// not settled by then keeps its files in staging, and the next start puts
// them back.
inline constexpr std::chrono::seconds kExitSettlingLimit = 30s;
inline constexpr int kLdapsPort = 636;
inline constexpr int kLdapPort = 389;
inline constexpr int kTelemetryServerPort = 19000;
inline constexpr int kRpcPort = 65302;

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_TIMING_H_
