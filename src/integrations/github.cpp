#include "integrations/github.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"

namespace mirevolt {
namespace {

constexpr size_t kMaxGhOutput = 8u << 20;

// Field readers: false when the member is missing or of another type.
bool get_u64(const json& o, const char* key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

bool get_text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_any(const json& o, const char* key, json& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  out = *it;
  return true;
}

bool get_list(const json& o, const char* key, std::vector<json>& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return false;
  out.assign(it->begin(), it->end());
  return true;
}

bool read_record(const json& o, GitHubPr& r) {
  return get_u64(o, "number", r.number) && get_text(o, "title", r.title) &&
         get_text(o, "state", r.state) && get_any(o, "author", r.author) &&
         get_text(o, "updatedAt", r.updatedAt) && get_text(o, "url", r.url);
}

bool read_record(const json& o, GitHubIssue& r) {
  return get_u64(o, "number", r.number) && get_text(o, "title", r.title) &&
         get_text(o, "state", r.state) && get_list(o, "labels", r.labels) &&
         get_text(o, "updatedAt", r.updatedAt) && get_text(o, "url", r.url);
}

bool read_record(const json& o, GitHubCiRun& r) {
  return get_u64(o, "databaseId", r.databaseId) && get_text(o, "displayTitle", r.displayTitle) &&
         get_text(o, "status", r.status) && get_text(o, "conclusion", r.conclusion) &&
         get_text(o, "url", r.url);
}

template <class Record> std::optional<std::vector<Record>> parse_list(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.value || !parsed.value->is_array()) return std::nullopt;
  std::vector<Record> out;
  for (const auto& element : *parsed.value) {
    Record r;
    if (!element.is_object() || !read_record(element, r)) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

ordered_json as_ordered(const json& v) {
  return ordered_json::parse(dump_json(v));
}

template <class Record>
std::vector<Record> fetch(std::string_view workspace, const std::vector<std::string>& args,
                          const GhOptions& options,
                          std::optional<std::vector<Record>> (*parse)(std::string_view)) {
  auto out = run_gh(std::string(workspace), args, options);
  if (!out) return {};
  auto list = parse(*out);
  return list ? std::move(*list) : std::vector<Record>{};
}

} // namespace

std::optional<std::vector<GitHubPr>> parse_github_prs(std::string_view text) {
  return parse_list<GitHubPr>(text);
}
std::optional<std::vector<GitHubIssue>> parse_github_issues(std::string_view text) {
  return parse_list<GitHubIssue>(text);
}
std::optional<std::vector<GitHubCiRun>> parse_github_ci_runs(std::string_view text) {
  return parse_list<GitHubCiRun>(text);
}

ordered_json to_json(const GitHubInfo& info) {
  ordered_json prs = ordered_json::array();
  for (const auto& p : info.prs) {
    ordered_json j;
    j["number"] = p.number;
    j["title"] = p.title;
    j["state"] = p.state;
    j["author"] = as_ordered(p.author);
    j["updatedAt"] = p.updatedAt;
    j["url"] = p.url;
    prs.push_back(std::move(j));
  }
  ordered_json issues = ordered_json::array();
  for (const auto& i : info.issues) {
    ordered_json labels = ordered_json::array();
    for (const auto& l : i.labels)
      labels.push_back(as_ordered(l));
    ordered_json j;
    j["number"] = i.number;
    j["title"] = i.title;
    j["state"] = i.state;
    j["labels"] = std::move(labels);
    j["updatedAt"] = i.updatedAt;
    j["url"] = i.url;
    issues.push_back(std::move(j));
  }
  ordered_json runs = ordered_json::array();
  for (const auto& r : info.ciRuns) {
    ordered_json j;
    j["databaseId"] = r.databaseId;
    j["displayTitle"] = r.displayTitle;
    j["status"] = r.status;
    j["conclusion"] = r.conclusion;
    j["url"] = r.url;
    runs.push_back(std::move(j));
  }
  ordered_json j;
  j["prs"] = std::move(prs);
  j["issues"] = std::move(issues);
  j["ciRuns"] = std::move(runs);
  return j;
}

std::optional<std::string> run_gh(const std::string& cwd, const std::vector<std::string>& args,
                                  const GhOptions& options) {
  ProcessOptions po;
  po.argv.push_back(options.program);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.cwd = cwd;
  po.timeout = options.timeout;
  po.max_output = kMaxGhOutput;
  ProcessResult r = run_process(po);
  if (!r.success() || !is_valid_utf8(r.out)) return std::nullopt;
  return std::move(r.out);
}

GitHubInfo get_github_info(std::string_view workspace, const GhOptions& options) {
  GitHubInfo info;
  info.prs = fetch<GitHubPr>(
      workspace,
      {"pr", "list", "--json", "number,title,state,author,updatedAt,url", "--limit", "10"}, options,
      parse_github_prs);
  info.issues = fetch<GitHubIssue>(
      workspace,
      {"issue", "list", "--json", "number,title,state,labels,updatedAt,url", "--limit", "10"},
      options, parse_github_issues);
  info.ciRuns = fetch<GitHubCiRun>(
      workspace,
      {"run", "list", "--json", "databaseId,displayTitle,status,conclusion,url", "--limit", "5"},
      options, parse_github_ci_runs);
  return info;
}

} // namespace mirevolt
