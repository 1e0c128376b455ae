#ifndef PLATFORM_NETRPC_PROTOCOL_H_
#define PLATFORM_NETRPC_PROTOCOL_H_

#include <string_view>

#include "platform/gob/gob.h"

// What both ends of the RPC stream agree on: the HTTP exchange that opens
// it and the header records of every call and reply.
namespace netrpc {

// The path on which peers open the RPC stream with CONNECT, the request a
// client sends and the answer it expects, byte for byte.
inline constexpr std::string_view kRpcPath = "/_goRPC_";
inline constexpr std::string_view kConnectRequest = "CONNECT /_goRPC_ HTTP/1.0\n\n";
inline constexpr std::string_view kConnectedAnswer = "HTTP/1.0 200 Connected to Go RPC\n\n";
// The diagnostic page (method names and call counts), served for any method.
inline constexpr std::string_view kDebugPath = "/debug/rpc";

// `Request` {ServiceMethod string, Seq uint}: the header of every call.
const gob::StructSchema& RequestSchema();
// `Response` {ServiceMethod string, Seq uint, Error string}: the header of
// every reply.
const gob::StructSchema& ResponseSchema();

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_PROTOCOL_H_
