// The shipped alert rules and dashboard against a live agent's /metrics: every metric, label and
// label value their queries name must be there, so that renaming one fails here rather than
// leaving a dashboard blank or an alert that never fires.
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include <httplib.h>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

using Clock = std::chrono::system_clock;
using LabelSet = std::map<std::string, std::string>;
// Each metric of a scrape with the label sets of its samples.
using Exposition = std::map<std::string, std::vector<LabelSet>>;

// Labels Prometheus adds to every series of a target; the agent never exposes them.
const std::set<std::string> TARGET_LABELS = {"instance", "job"};

Exposition parse_exposition(const std::string& text) {
  Exposition out;
  static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto end = line.find_first_of("{ ");
    LabelSet labels;
    if (end != std::string::npos && line[end] == '{') {
      const std::string inside = line.substr(end + 1, line.rfind('}') - end - 1);
      for (std::sregex_iterator it(inside.begin(), inside.end(), label), stop; it != stop; ++it) {
        labels[(*it)[1]] = (*it)[2];
      }
    }
    out[line.substr(0, end)].push_back(std::move(labels));
  }
  return out;
}

// A matcher of a series selector: label, operator (=, !=, =~, !~) and value.
struct Matcher {
  std::string label;
  std::string op;
  std::string value;
};

struct Selector {
  std::string metric;
  std::vector<Matcher> matchers;
};

// What a text of PromQL (with Prometheus or Grafana templates around it) names of the agent's
// metrics: selectors, and labels in grouping, matching and templates.
struct References {
  std::vector<Selector> selectors;
  std::set<std::string> labels;
};

void collect_references(const std::string& text, References& refs) {
  // A metric with its braces, if any; "{{" is a template after a name, not a selector.
  static const std::regex selector(R"re(\b(movra_radio_agent_[a-zA-Z0-9_]*)\s*(\{(?!\{)([^}]*)\})?)re");
  static const std::regex matcher(R"re(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"([^"]*)")re");
  static const std::regex grouping(
      R"re(\b(?:by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\))re");
  static const std::regex name(R"re([a-zA-Z_][a-zA-Z0-9_]*)re");
  // {{ $labels.sender }} in an alert's text, {{sender}} in a legend.
  static const std::regex templated(
      R"re(\$labels\.([a-zA-Z_][a-zA-Z0-9_]*)|\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\})re");

  for (std::sregex_iterator it(text.begin(), text.end(), selector), stop; it != stop; ++it) {
    Selector s{(*it)[1], {}};
    const std::string inside = (*it)[3];
    for (std::sregex_iterator m(inside.begin(), inside.end(), matcher); m != stop; ++m) {
      s.matchers.push_back({(*m)[1], (*m)[2], (*m)[3]});
    }
    refs.selectors.push_back(std::move(s));
  }
  for (std::sregex_iterator it(text.begin(), text.end(), grouping), stop; it != stop; ++it) {
    const std::string list = (*it)[1];
    for (std::sregex_iterator n(list.begin(), list.end(), name); n != stop; ++n) refs.labels.insert((*n)[0]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), templated), stop; it != stop; ++it) {
    refs.labels.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
}

// Every string of a JSON document, one a line.
void json_strings(const Json& j, std::string& out) {
  if (j.is_string()) {
    out += j.get<std::string>();
    out += '\n';
  } else if (j.is_structured()) {
    for (const auto& item : j) json_strings(item, out);
  }
}

// The values a matcher names, when it names plain values ("a", "a|b") rather than a pattern or
// a dashboard variable.
std::vector<std::string> plain_values(const std::string& value) {
  static const std::regex plain(R"re([a-zA-Z0-9_.:-]+(\|[a-zA-Z0-9_.:-]+)*)re");
  std::vector<std::string> out;
  if (!std::regex_match(value, plain)) return out;
  std::istringstream parts(value);
  std::string part;
  while (std::getline(parts, part, '|')) out.push_back(part);
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out.append(part);
  return out;
}

// Where `refs` (from `file`) names what `scraped` lacks, one line each.
std::vector<std::string> missing(const References& refs, const Exposition& scraped, const std::string& file) {
  std::vector<std::string> out;
  std::set<std::string> exposed_labels;
  for (const auto& [metric, samples] : scraped) {
    for (const auto& labels : samples) {
      for (const auto& [l, v] : labels) exposed_labels.insert(l);
    }
  }
  for (const auto& s : refs.selectors) {
    const auto found = scraped.find(s.metric);
    if (found == scraped.end()) {
      out.push_back(joined({file, ": metric ", s.metric, " is not exposed"}));
      continue;
    }
    for (const auto& m : s.matchers) {
      if (TARGET_LABELS.count(m.label) != 0) continue;
      std::set<std::string> values;
      for (const auto& labels : found->second) {
        if (const auto l = labels.find(m.label); l != labels.end()) values.insert(l->second);
      }
      if (values.empty()) {
        out.push_back(joined({file, ": ", s.metric, " has no label ", m.label}));
        continue;
      }
      for (const auto& v : plain_values(m.value)) {
        if (values.count(v) == 0)
          out.push_back(joined({file, ": ", s.metric, " has no ", m.label, "=\"", v, "\""}));
      }
    }
  }
  for (const auto& l : refs.labels) {
    if (TARGET_LABELS.count(l) == 0 && exposed_labels.count(l) == 0)
      out.push_back(joined({file, ": no metric has label ", l}));
  }
  return out;
}

References rules_references() {
  References refs;
  collect_references(read_text(monitoring_dir() / "movra-radio-agent.rules.yml"), refs);
  return refs;
}

Json dashboard() {
  return Json::parse(read_text(monitoring_dir() / "movra-radio-agent.dashboard.json"));
}

References dashboard_references() {
  std::string text;
  json_strings(dashboard(), text);
  References refs;
  collect_references(text, refs);
  return refs;
}

TEST(MonitoringFilesTest, ExtractionFindsSelectorsMatchersAndLabels) {
  References refs;
  collect_references(
      R"(sum by (job, instance) (rate(movra_radio_agent_posts_total{result=~"retry|ok", sender="s"}[5m]))
         and on(instance) movra_radio_agent_queue_length > 0
         summary: "{{ $labels.queue }} of movra_radio_agent_radios {{ $value }}"
         legend: {{kind}})",
      refs);
  ASSERT_EQ(refs.selectors.size(), 3u);
  EXPECT_EQ(refs.selectors[0].metric, "movra_radio_agent_posts_total");
  ASSERT_EQ(refs.selectors[0].matchers.size(), 2u);
  EXPECT_EQ(refs.selectors[0].matchers[0].label, "result");
  EXPECT_EQ(refs.selectors[0].matchers[0].op, "=~");
  EXPECT_EQ(plain_values(refs.selectors[0].matchers[0].value), (std::vector<std::string>{"retry", "ok"}));
  EXPECT_EQ(refs.selectors[1].metric, "movra_radio_agent_queue_length");
  EXPECT_TRUE(refs.selectors[1].matchers.empty());
  EXPECT_EQ(refs.selectors[2].metric, "movra_radio_agent_radios");
  EXPECT_TRUE(refs.selectors[2].matchers.empty()) << "a template after a name is no selector";
  EXPECT_EQ(refs.labels, (std::set<std::string>{"job", "instance", "queue", "kind"}));
  EXPECT_TRUE(plain_values("$instance").empty());
  EXPECT_TRUE(plain_values("movra_.*").empty());

  const Exposition scraped = parse_exposition(
      "# TYPE movra_radio_agent_posts_total counter\n"
      "movra_radio_agent_posts_total{kind=\"heartbeat\",result=\"ok\",sender=\"s\"} 3\n"
      "movra_radio_agent_queue_length{queue=\"live\"} 0\n");
  EXPECT_EQ(missing(refs, scraped, "f"),
            (std::vector<std::string>{"f: movra_radio_agent_posts_total has no result=\"retry\"",
                                      "f: metric movra_radio_agent_radios is not exposed"}));
}

// Each panel shows the agents the instance variable selects, one series each.
TEST(MonitoringFilesTest, DashboardIsPerInstance) {
  const Json d = dashboard();
  bool templated = false;
  for (const auto& v : d["templating"]["list"]) {
    if (v["name"] == "instance") templated = v.value("multi", false) && v.value("includeAll", false);
  }
  EXPECT_TRUE(templated) << "an instance variable that can select several";
  int queries = 0;
  for (const auto& panel : d["panels"]) {
    for (const auto& target : panel.value("targets", Json::array())) {
      const std::string expr = target.value("expr", "");
      ++queries;
      EXPECT_NE(expr.find(R"(instance=~"$instance")"), std::string::npos) << panel["title"] << ": " << expr;
      EXPECT_NE(target.value("legendFormat", "").find("{{instance}}"), std::string::npos) << panel["title"];
    }
  }
  EXPECT_GE(queries, 10);
}

TEST_F(E2eTest, EveryMetricTheRulesAndTheDashboardQueryIsExposed) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  start_sim(
      {{{"wait", "login"}},
       event_step(1.0, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(3, 60.13, 24.93, t)})}})});
  // The outbox on: its length is only exposed then.
  write_settings("", "\n[agent]\noutbox = on\nstatus_listen = 127.0.0.1:0\n");
  ChildProcess& agent = start_agent({"console"});
  const auto port = status_port(agent);
  ASSERT_TRUE(port.has_value()) << agent.out() << agent.err();

  // A dispatch event counted: that metric appears with its first event.
  Exposition scraped;
  ASSERT_TRUE(poll_until(30s, [&] {
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/metrics");
    if (!res || res->status != 200) return false;
    scraped = parse_exposition(res->body);
    return scraped.count("movra_radio_agent_dispatch_events_total") != 0;
  })) << agent.out();

  const References rules = rules_references();
  const References board = dashboard_references();
  EXPECT_GE(rules.selectors.size(), 10u);
  std::vector<std::string> faults = missing(rules, scraped, "movra-radio-agent.rules.yml");
  const std::vector<std::string> board_faults = missing(board, scraped, "movra-radio-agent.dashboard.json");
  faults.insert(faults.end(), board_faults.begin(), board_faults.end());
  std::string listed;
  for (const auto& f : faults) listed += f + "\n";
  EXPECT_TRUE(faults.empty()) << listed;

  // The dashboard shows every metric the agent has.
  std::set<std::string> shown;
  for (const auto& s : board.selectors) shown.insert(s.metric);
  for (const auto& [metric, samples] : scraped) {
    EXPECT_EQ(shown.count(metric), 1u) << metric << " is on no panel of the dashboard";
  }
}

}  // namespace
}  // namespace mra::e2e
