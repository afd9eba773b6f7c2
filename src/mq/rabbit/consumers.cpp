#include "mq/rabbit/consumers.h"

#include "core/format.h"
#include "logger/logger.h"

namespace mq::rabbit {
namespace {
// Attempts at setting up a subscription whose queue vanished during the set-up.
constexpr int kSubscribeAttempts = 5;
}  // namespace

core::Error Consumers::Subscribe(const std::shared_ptr<Subscription>& sub) {
  // The queue is deleted by the broker once its last consumer goes, and that deletion
  // finishes in the background: a set-up right after a cancel can declare the queue and
  // then find it gone (404). Such a set-up starts again on a fresh channel.
  for (int attempt = 1;; ++attempt) {
    ReplyInfo info = setUp(sub);
    if (!info.err || !info.channelClosed || info.code != kNotFound || attempt == kSubscribeAttempts) return info.err;
  }
}

amqp_channel_t Consumers::allocChannel() {
  if (!freeChannels_.empty()) {
    amqp_channel_t ch = *freeChannels_.begin();
    freeChannels_.erase(freeChannels_.begin());
    return ch;
  }
  return nextChannel_++;
}

ReplyInfo Consumers::setUp(const std::shared_ptr<Subscription>& sub) {
  amqp_connection_state_t conn = link_.Conn();
  const std::string &queue = sub->queueName, &exchange = sub->exchangeName;
  if (nextChannel_ > amqp_get_channel_max(conn) && freeChannels_.empty() && amqp_get_channel_max(conn) != 0)
    return {core::Error::New("no free channel on the connection")};
  amqp_channel_t ch = allocChannel();
  amqp_channel_open(conn, ch);
  if (auto info = link_.Rpc(ch); info.err) {
    if (!info.connectionClosed) releaseChannel(ch);
    return info;
  }
  ReplyInfo failed;
  auto step = [&](auto&& rpc) -> bool {
    rpc();
    failed = link_.Rpc(ch);
    if (!failed.err) return true;
    if (failed.channelClosed) {
      releaseChannel(ch);
    } else if (!failed.connectionClosed) {
      amqp_channel_close(conn, ch, AMQP_REPLY_SUCCESS);
      releaseChannel(ch);
    }
    return false;
  };
  std::string declared = queue;
  bool ok = step([&] {
    // A quorum queue must be durable and kept until deleted; a classic one goes with its last consumer.
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    if (auto* r = amqp_queue_declare(conn, ch, BytesOf(queue), 0, 1, 0, quorum_ ? 0 : 1,
                                     quorum_ ? amqp_table_t{1, &type} : amqp_empty_table))
      declared = Text(r->queue);
  });
  if (!ok && failed.code == kPreconditionFailed)
    failed.err = core::Errorf(
        "rabbitmq 声明队列 %s 失败: 已有同名队列的类型或参数不同 (mq.rabbit.quorumQueue=%v, 需删除该队列或改回设置): "
        "%w",
        queue, quorum_, failed.err);
  ok = ok && step([&] {
         amqp_exchange_declare(conn, ch, BytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
       });
  ok = ok && step([&] {
         amqp_queue_bind(conn, ch, BytesOf(declared), BytesOf(exchange), BytesOf(sub->tag), amqp_empty_table);
       });
  // Deliveries are not acknowledged, so a prefetch limits nothing on a classic queue. A
  // quorum queue counts it all the same, and with one its consumer stops receiving once a
  // member that was away rejoins (RabbitMQ 3.10): a quorum queue's consumer has none.
  if (!quorum_) ok = ok && step([&] { amqp_basic_qos(conn, ch, 0, 1, 0); });
  ok = ok &&
       step([&] { amqp_basic_consume(conn, ch, BytesOf(declared), BytesOf(sub->tag), 0, 1, 0, amqp_empty_table); });
  if (!ok) return failed;
  subs_[ch] = sub;
  return {};
}

core::Error Consumers::Cancel(const std::string& tag) {
  for (auto& [ch, sub] : subs_) {
    if (sub->tag != tag || sub->cancelling) continue;
    amqp_basic_cancel_t req{};
    req.consumer_tag = BytesOf(sub->tag);
    req.nowait = 0;
    if (core::Error err = link_.Send(ch, AMQP_BASIC_CANCEL_METHOD, &req)) return err;
    sub->cancelling = true;
  }
  return {};
}

void Consumers::Deliver(amqp_channel_t ch, Delivery d) {
  if (auto it = subs_.find(ch); it != subs_.end()) it->second->Push(std::move(d));
}

void Consumers::Cancelled(amqp_channel_t ch) {
  amqp_channel_close_t req{};
  req.reply_code = AMQP_REPLY_SUCCESS;
  req.reply_text = amqp_cstring_bytes("");
  link_.Send(ch, AMQP_CHANNEL_CLOSE_METHOD, &req);
}

void Consumers::Closed(amqp_channel_t ch) {
  auto it = subs_.find(ch);
  if (it == subs_.end()) return;
  it->second->End();
  subs_.erase(it);
  releaseChannel(ch);
}

void Consumers::Suspend() {
  std::vector<std::shared_ptr<Subscription>> kept;
  for (auto& [ch, sub] : subs_) {
    if (sub->cancelling)
      sub->End();
    else
      kept.push_back(sub);
  }
  subs_.clear();
  renew_.insert(renew_.begin(), kept.begin(), kept.end());
}

void Consumers::Renew() {
  std::vector<std::shared_ptr<Subscription>> left;
  for (auto& sub : renew_) {
    if (link_.Alive()) {
      core::Error err = Subscribe(sub);
      if (!err) continue;
      if (link_.Alive()) {
        logger::Default().Errorf("rabbitmq renew subscription %s error: %s", sub->tag, err);
        sub->End();
        continue;
      }
    }
    left.push_back(sub);
  }
  renew_ = std::move(left);
}

void Consumers::EndAll() {
  for (auto& [ch, sub] : subs_) sub->End();
  subs_.clear();
  for (auto& sub : renew_) sub->End();
  renew_.clear();
}

}  // namespace mq::rabbit
