/*
 * Answers monitoring requests over HTTP by building the bodies on request from the default metrics
 * registry and two optional probes supplied by the host. The constructor registers the routes on
 * the server inside Impl and then starts listening; a failed listen is logged and leaves an object
 * that serves nothing. The status page is static, and its script fetches status.json every 2
 * seconds, which is a StatusDoc filled from the probes and from TablesStatus. The script reads the
 * JSON names given by the CORE_RECORD lists in the header, so a renamed field must change in both
 * places.
 */
#include "host/metrics_server.h"

#include <algorithm>

#include "core/json.h"
#include "host/config.h"
#include "host/http_server.h"
#include "host/pprof.h"
#include "logger/logger.h"

namespace host {

namespace {

// The status page: plain HTML and an inline script that fills it from status.json (a
// relative address, so that it also works behind a proxy's path prefix). Values are set
// as text, never as markup: error lines carry what devices sent.
const char* kStatusPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>wsdriver status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .4em; }
#summary span.item { margin-right: 2em; }
table { border-collapse: collapse; width: 100%; margin-top: 1em; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid #ddd; vertical-align: top; }
th { background: #f3f3f3; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.connected, .ok { color: #17702b; font-weight: 600; }
.connecting { color: #9a5800; font-weight: 600; }
.stopped, .bad { color: #b00020; font-weight: 600; }
td.error { font-family: ui-monospace, monospace; font-size: 12px; color: #8a1020; word-break: break-all; }
#missing, #updated { color: #666; font-size: 12px; }
</style>
</head>
<body data-loaded="0">
<h1>wsdriver <span id="version"></span></h1>
<div id="summary">
<span class="item">Ready: <span id="ready"></span></span>
<span class="item">Platform streams: <span id="streams"></span> open, <span id="platformReconnects"></span> reconnects</span>
<span class="item">Queue: <span id="queue"></span></span>
</div>
<div id="missing"></div>
<table>
<thead><tr><th>Table</th><th>State</th><th>Last message</th><th>Messages</th><th>Points</th><th>Failures</th>
<th>Reconnects</th><th>Script memory</th><th>Last error</th></tr></thead>
<tbody id="tables"><tr><td colspan="9">Loading…</td></tr></tbody>
</table>
<p id="updated"></p>
<script>
"use strict";
function $(id) { return document.getElementById(id); }
function ago(ms) {
  if (ms === null || ms === undefined) return "never";
  var s = ms / 1000;
  if (s < 60) return s.toFixed(s < 10 ? 1 : 0) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  return Math.floor(s / 3600) + " h ago";
}
function cell(tr, text, cls) {
  var td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}
function setState(el, text, good) {
  el.textContent = text;
  el.className = good ? "ok" : "bad";
}
function render(d) {
  $("version").textContent = d.version;
  setState($("ready"), d.ready ? "yes" : "no", d.ready);
  var s = d.service;
  setState($("streams"), s.streamsOpen + " of " + s.streamsExpected, s.streamsOpen === s.streamsExpected);
  $("platformReconnects").textContent = s.platformReconnects;
  setState($("queue"), s.queueType + (s.queueConnected ? " connected" : " not connected"), s.queueConnected);
  $("missing").textContent = d.missing.length ? "Not ready: " + d.missing.join("; ") : "";
  var body = $("tables");
  body.textContent = "";
  if (!d.tables.length) cell(body.insertRow(), "No tables: the platform has not started any.").colSpan = 9;
  d.tables.forEach(function (t) {
    var tr = body.insertRow();
    tr.dataset.table = t.id;
    tr.dataset.state = t.state;
    cell(tr, t.id);
    cell(tr, t.state, t.state);
    cell(tr, ago(t.sinceLastMessageMs));
    cell(tr, t.messages, "num");
    cell(tr, t.points, "num");
    cell(tr, t.failures, "num");
    cell(tr, t.reconnects, "num");
    cell(tr, (t.scriptBytes / 1048576).toFixed(2) + " MiB", "num");
    var err = cell(tr, t.lastError, "error");
    if (t.lastErrorAt) err.title = new Date(t.lastErrorAt).toLocaleString();
  });
  $("updated").textContent = "Updated " + new Date(d.now).toLocaleTimeString() + "; refreshes every 2 s.";
  document.body.dataset.loaded = "1";
}
function refresh() {
  fetch("status.json", {cache: "no-store"})
    .then(function (r) { return r.json(); })
    .then(render)
    .catch(function (e) { $("updated").textContent = "Not updated: " + e; });
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)HTML";

// The result is shown as text and also used as the CSS class of the state cell, so a new name
// needs a style in kStatusPage. 0 and values outside the list give "stopped".
const char* stateName(int64_t s) {
  switch (s) {
    case 1: return "connecting";
    case 2: return "connected";
    default: return "stopped";
  }
}

// Wall-clock time, in the unit that the page passes to JavaScript's Date. Ages are measured on the
// steady clock instead.
int64_t msSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Keeps HttpServer out of the header; destroying it ends the serving.
struct MetricsServer::Impl {
  HttpServer srv;
};

// If the list cannot be marshalled the body still says false, with an empty list, so it agrees
// with the 503 status. For one entry "queue" it gives {"ready":false,"missing":["queue"]}.
std::string ReadinessBody(const std::vector<std::string>& missing) {
  if (missing.empty()) return "{\"ready\":true}\n";
  auto list = core::json::Marshal(missing);
  return "{\"ready\":false,\"missing\":" + (list ? *list : std::string("[]")) + "}\n";
}

// The caller passes now, so the ages in one document are measured against the same instant.
std::vector<TableStatus> TablesStatus(metrics::Registry& reg, std::chrono::steady_clock::time_point now) {
  std::vector<TableStatus> out;
  for (const auto& [id, t] : reg.Tables()) {
    TableStatus s;
    s.ID = id;
    s.State = stateName(t->state.Value());
    // Before the first message the field stays unset and the page shows "never". A message can
    // arrive after now was taken: with now at 1000 ms and the message at 1003 ms the difference is
    // -3, which is raised to 0.
    if (auto last = t->LastMessage())
      s.SinceLastMessageMs =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count());
    s.Messages = t->messages.Value();
    s.Points = t->published.Value();
    // Adds counters kept in different places: 2 parse failures, 1 publish failure and 3 timer
    // handler failures show as 6.
    s.Failures = t->parseFailures.Value() + t->publishFailures.Value();
    // Parse handler failures are parse failures already.
    for (auto h : {metrics::Handler::Connection, metrics::Handler::Command, metrics::Handler::Timer})
      s.Failures += t->Of(h).failures.Value();
    s.Reconnects = t->reconnects.Value();
    // The gauge is signed. Without the lower bound, a value of -1 would turn into
    // 18446744073709551615 in the cast.
    s.ScriptBytes = static_cast<uint64_t>(std::max<int64_t>(0, t->scriptBytes.Value()));
    // Fetched once, so that the line and its time belong to the same error.
    auto note = t->LastError();
    s.LastError = std::move(note.line);
    // Tests s.LastError because note.line has been moved from by now. A table without an error
    // gets no time, and the page then sets no tooltip.
    if (!s.LastError.empty()) s.LastErrorAt = msSinceEpoch(note.at);
    out.push_back(std::move(s));
  }
  return out;
}

// Routes are registered before Listen, so the first request already finds them.
MetricsServer::MetricsServer(const std::string& host, int64_t port, std::vector<metrics::Collector> collectors,
                             ReadinessProbe ready, StatusProbe status)
    : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->srv;
  collectors.push_back(metrics::CollectProcess);
  // The handler outlives this constructor, so it takes ownership of the collectors; they are
  // handed to Render at each scrape.
  srv.Get("/metrics", [collectors = std::move(collectors)](const HttpRequest&) {
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", metrics::Default().Render(collectors), {}};
  });
  // Consults no probe: it tells only that the server answers, so a lost platform stream or queue
  // doesn't change it.
  srv.Get("/healthz", [](const HttpRequest&) { return HttpResponse{200, "text/plain; charset=utf-8", "ok\n", {}}; });
  // Calling an empty std::function would throw, hence the test; without a probe the process counts
  // as ready. The status code and the body come from the same list.
  srv.Get("/readyz", [ready](const HttpRequest&) {
    auto missing = ready ? ready() : std::vector<std::string>{};
    return HttpResponse{missing.empty() ? 200 : 503, "application/json", ReadinessBody(missing), {}};
  });
  srv.Get("/", [](const HttpRequest&) { return HttpResponse{200, "text/html; charset=utf-8", kStatusPage, {}}; });
  // Holds its own copies of the probes, which run again for each request; what they refer to must
  // therefore outlive this server.
  srv.Get("/status.json", [ready, status](const HttpRequest&) {
    StatusDoc doc;
    doc.Version = VERSION;
    doc.Now = msSinceEpoch(std::chrono::system_clock::now());
    if (ready) doc.Missing = ready();
    // Derived from the list just fetched rather than from a second probe call, so the flag and the
    // reasons cannot disagree.
    doc.Ready = doc.Missing.empty();
    if (status) doc.Service = status();
    doc.Tables = TablesStatus(metrics::Default(), std::chrono::steady_clock::now());
    auto body = core::json::Marshal(doc);
    // A failed marshal gives a plain-text 500. The page does not check the status, but parsing
    // this as JSON fails and it shows "Not updated".
    if (!body)
      return HttpResponse{
          500, "text/plain; charset=utf-8", body.Err().Message() + "\n", {{"Cache-Control", "no-store"}}};
    return HttpResponse{200, "application/json", *body + "\n", {{"Cache-Control", "no-store"}}};
  });
  auto bound = srv.Listen(host, port);
  if (!bound) {
    logger::Errorf("指标服务启动: 地址=%s. %v", PprofAddress(host, std::to_string(port)), bound.Err());
    return;
  }
  // Uses the port that Listen reports, which is the one to connect to when the requested port was
  // 0.
  std::string addr = PprofAddress(host, std::to_string(*bound));
  logger::Infof("指标服务启动: 地址=%s", addr);
  WarnIfReachable("指标服务启动", addr, host);
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
MetricsServer::~MetricsServer() = default;

}  // namespace host
