#pragma once
// What the broker sends on a connection, handed to whom it concerns: deliveries to their
// subscriptions, confirms to the publisher, closes and cancels to the channel they end.
// Owner thread only.
#include "mq/rabbit/consumers.h"
#include "mq/rabbit/link.h"
#include "mq/rabbit/publisher.h"

namespace mq::rabbit {

// Reads everything the broker has sent, without waiting; false once the connection failed.
bool ReadInbound(Link& link, Publisher& publisher, Consumers& consumers);

}  // namespace mq::rabbit
