#pragma once
// The way onto a node: its socket (TCP, or TLS set up as every link's, checked against that
// node's own host name) and the login with the configured credentials.
#include <amqp.h>

#include <memory>

#include "core/error.h"
#include "mq/hosts.h"
#include "mq/mq.h"
#include "tls/tls.h"

namespace mq::rabbit {

// Dials node on conn and logs in. With TLS, *tls holds the socket's context, which must
// outlive the connection.
core::Error Login(amqp_connection_state_t conn, const RabbitMQConfig& cfg, const HostPort& node,
                  std::unique_ptr<tls::Client>* tls);

}  // namespace mq::rabbit
