#pragma once
// What rabbitmq-c hands back, in the adapter's terms: byte strings, status codes and the
// replies to RPCs.
#include <amqp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::rabbit {

inline constexpr uint16_t kNotFound = 404;
inline constexpr uint16_t kPreconditionFailed = 406;

inline std::string Text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }
inline amqp_bytes_t BytesOf(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }

core::Error StatusError(int status);
core::Error CloseError(uint16_t code, amqp_bytes_t reason);

// The error of an RPC reply, and whether the server closed the channel or connection with it.
struct ReplyInfo {
  core::Error err;
  bool channelClosed = false;
  bool connectionClosed = false;
  uint16_t code = 0;  // the broker's reply code when it closed the channel
};
ReplyInfo Describe(const amqp_rpc_reply_t& r);

}  // namespace mq::rabbit
