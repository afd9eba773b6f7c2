// Subscriptions: each asked of the broker and waited for, kept to be renewed on every
// connection; what arrives goes to the handlers of every filter that covers its topic, on
// the handler threads.
#include <boost/asio/post.hpp>

#include "logger/logger.h"
#include "mq/mqtt/client.h"
#include "mq/mqtt/mqtt.h"

namespace mq {

bool MatchFilter(std::string_view filter, std::string_view topic) {
  // Brokers publish their own topics under "$", so "#" must not pull them in; a filter that spells
  // out the "$" level still matches.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;  // also covers the parent level ("a/#" matches "a")
    // A topic ending in "/" has a last, empty level that starts at t == topic.size(), so only a
    // larger t is past the end.
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fLast = fe == std::string_view::npos, tLast = te == std::string_view::npos;
    // Filter "a/b/#" on topic "a/b": at level "b" only the topic has ended, and what follows in
    // the filter is "#", so it matches. Filter "a/b" on "a/b/c" ends first and does not.
    if (fLast || tLast) {
      if (fLast && tLast) return true;
      // The topic ends one level early: only a trailing "/#" still matches.
      return tLast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace mq

namespace mq::mqtt {

core::Error Client::Consume(const core::Context&, const Topic& parts, int splitN, Handler handler) {
  if (closed_) return errClosed();
  std::string filter = Join(parts, "/");
  auto r = std::make_shared<const route>(route{filter, splitN, std::move(handler)});
  {
    // The route goes in before the broker is asked, so a message that arrives right behind the
    // acknowledgement finds its handler. A filter has one route: consuming it again replaces the
    // handler.
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
    routes_.push_back(r);
  }
  core::Error err =
      request([filter](mosquitto* c, int* mid) { return mosquitto_subscribe(c, mid, filter.c_str(), 0); });
  if (err) {
    std::unique_lock lk(routesMu_);
    // Compared by pointer, not by filter: another thread may have replaced the route meanwhile,
    // and its route must stay.
    std::erase_if(routes_, [&](const auto& x) { return x == r; });
  }
  return err;
}

core::Error Client::UnSubscription(const core::Context&, const Topic& parts) {
  if (closed_) return errClosed();
  std::string filter = Join(parts, "/");
  {
    // Delivery stops matching the filter from here on, whatever the broker answers; handler calls
    // already queued hold their route and still run.
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
  }
  return request([filter](mosquitto* c, int* mid) { return mosquitto_unsubscribe(c, mid, filter.c_str()); });
}

// Runs a subscribe or unsubscribe on the loop and waits for the broker's answer.
// A connection starts without subscriptions: every filter kept is asked for again.
void Client::resubscribe() {
  std::vector<std::string> filters;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& r : routes_) filters.push_back(r->filter);
  }
  for (const auto& f : filters) mosquitto_subscribe(client_, nullptr, f.c_str(), 0);
}

// The broker's answer is handled on the loop, so waiting there would block the very thread that
// has to fulfil the promise. The promise is shared with the posted task because the caller may
// time out and return before it is set.
core::Error Client::request(std::function<int(mosquitto*, int*)> call) {
  if (onLoopThread) return core::Error::New("MQTT request: waiting inside a publish callback");
  auto answer = std::make_shared<std::promise<core::Error>>();
  auto outcome = answer->get_future();
  asio::post(io_, [this, call = std::move(call), answer] {
    if (!client_ || !connected_) return answer->set_value(closed_ ? errClosed() : errNotConnected());
    int mid = 0;
    int rc = call(client_, &mid);
    if (rc != MOSQ_ERR_SUCCESS) return answer->set_value(core::Error::New(mosquitto_strerror(rc)));
    // Keyed by message id until answer() or failAll() settles it, even when the caller has given
    // up.
    waiters_.emplace(mid, std::move(*answer));
    flush();
  });
  if (outcome.wait_for(kCompletionLimit) != std::future_status::ready)
    return core::Error::New("MQTT operation not completed within 60s");
  return outcome.get();
}

void Client::answer(int mid, core::Error err) {
  auto it = waiters_.find(mid);
  if (it == waiters_.end()) return;
  it->second.set_value(std::move(err));
  waiters_.erase(it);
}

void Client::deliver(const mosquitto_message* m) {
  // libmosquitto frees the message after its callback, so the handler threads get one copy, shared
  // by every matching route.
  auto msg = std::make_shared<const std::pair<std::string, std::string>>(
      m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
  const std::string& topic = msg->first;
  std::vector<std::shared_ptr<const route>> matched;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& r : routes_)
      if (MatchFilter(r->filter, topic)) matched.push_back(r);
  }
  for (auto& r : matched) {
    bool queued =
        handlers_->Post([r, msg] { r->handler(msg->first, SplitN(msg->first, "/", r->splitN), msg->second); });
    // fetch_add returns the count before this drop, so the 1st, 1001st, 2001st and so on are
    // logged; a message dropped for two routes counts twice.
    if (!queued && dropped_.fetch_add(1) % 1000 == 0)
      logger::Default().Errorf("MQTT 消息处理队列已满,丢弃消息,topic:%s", topic);
  }
}

}  // namespace mq::mqtt
