// The exposition format and the registry's bookkeeping.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Checks the text that the metrics code produces and the records behind it, without a running
// driver. The writer test compares a complete exposition, including escaping and histogram
// buckets. The registry tests follow a table's record through reuse, removal and competing
// clients, and look at where collectors add their output.
TEST(MetricsWriter, EscapesLabelValuesAndWritesCumulativeBuckets) {
  metrics::Writer w;
  w.Family("x_total", "counter", "Things.");
  w.Sample("x_total", {{"table", "a\"b\\c\nd"}}, 3);
  w.Sample("x_total", {}, 0.25);
  metrics::Histogram h({0.001, 0.01});
  h.Observe(1ms);     // on a bound: counts in that bucket
  h.Observe(2ms);
  h.Observe(5s);      // beyond every bound
  h.Observe(-1ms);    // a clock step back counts as zero
  // Buckets are cumulative. 1ms and the negative value, taken as 0, fit 0.001, giving 2; 2ms
  // raises the next bucket to 3, and 5s appears in +Inf alone, giving 4. The sum is 0.001 + 0.002
  // + 5 + 0.
  w.Histogram("d_seconds", {{"handler", "parse"}}, h.Read());
  EXPECT_EQ(w.Take(),
            "# HELP x_total Things.\n# TYPE x_total counter\n"
            "x_total{table=\"a\\\"b\\\\c\\nd\"} 3\n"
            "x_total 0.25\n"
            "d_seconds_bucket{handler=\"parse\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{handler=\"parse\",le=\"0.01\"} 3\n"
            "d_seconds_bucket{handler=\"parse\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{handler=\"parse\"} 5.0030000000000001\n"
            "d_seconds_count{handler=\"parse\"} 4\n");
}

TEST(MetricsRegistry, KeepsOneRecordPerTableUntilTheTableGoes) {
  metrics::Registry r;
  auto a = r.Table("a");
  a->messages.Inc(2);
  EXPECT_EQ(r.Table("a"), a);  // a restarted client counts on
  r.Table("b")->parseFailures.Inc();
  // Tables missing from the list lose their record, so a later lookup of "a" must give a new one.
  r.KeepTables({"b"});
  std::string text = r.Render();
  EXPECT_EQ(text.find("table=\"a\""), std::string::npos) << text;
  EXPECT_NE(text.find("wsdriver_parse_failures_total{table=\"b\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(r.Table("a"), a);
}

TEST(MetricsRegistry, OnlyTheNewestClientOfATableMovesItsState) {
  metrics::TableMetrics t;
  auto older = t.Claim();
  t.SetState(older, 2);
  auto newer = t.Claim();
  t.SetState(newer, 1);
  // older was superseded by the second Claim, so this call must leave the state at 1.
  t.SetState(older, 0);  // the replaced client closing late
  EXPECT_EQ(t.state.Value(), 1);
}

TEST(MetricsRegistry, CollectorsAddTheirFamiliesAfterTheTables) {
  metrics::Registry r;
  std::string text = r.Render({[](metrics::Writer& w) { w.Sample("extra", {}, 7); }});
  // "extra 7" and its newline are eight characters, so the collector's sample has to be the very
  // end of the text.
  EXPECT_EQ(text.substr(text.size() - 8), "extra 7\n");
  EXPECT_NE(text.find("# TYPE wsdriver_script_call_duration_seconds histogram\n"), std::string::npos);
}

}  // namespace
