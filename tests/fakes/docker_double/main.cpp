// Test double for the docker command-line client (no daemon needed); run as
// `docker`. Driven by the directory named in FAKE_DOCKER_STATE: scenario.json
// (written by the test, optional), state.json (kept here), calls.log (one
// JSON object per call). tests/fakes/README.md lists the scenario keys.
// Anything outside the argument shapes the engine uses exits 125, so that a
// wrong command line fails the test loudly.
#include "commands.hpp"
#include "db_status.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include <pwd.h>

namespace fake_docker {

namespace {

struct CommandRow {
  const char* word;
  void (*handler)(Store&, const Args&);
};

constexpr CommandRow kCommands[] = {
    {"--version", cmd_version}, {"version", cmd_version}, {"info", cmd_info},       {"image", cmd_image},
    {"manifest", cmd_manifest}, {"pull", cmd_pull},       {"tag", cmd_tag},         {"build", cmd_build},
    {"inspect", cmd_inspect},   {"rm", cmd_rm},           {"start", cmd_start_stop}, {"stop", cmd_start_stop},
    {"run", cmd_run},           {"network", cmd_network}, {"ps", cmd_ps},           {"load", cmd_load},
    {"compose", cmd_compose},
};

std::string state_dir_from_env() {
  const char* d = std::getenv("FAKE_DOCKER_STATE");
  if (d != nullptr && *d != '\0') return d;
  // Several nodes behind one sshd: one state dir per server address the
  // session came in on (the third word of SSH_CONNECTION).
  const char* nodes = std::getenv("FAKE_DOCKER_NODE_STATES");
  const char* conn = std::getenv("SSH_CONNECTION");
  if (nodes != nullptr && *nodes != '\0') {
    std::vector<std::string> words;
    std::string w;
    for (const char* p = conn != nullptr ? conn : ""; *p != '\0'; ++p) {
      if (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += *p;
      }
    }
    if (!w.empty()) words.push_back(w);
    if (words.size() == 4) return join(nodes, words[2]);
  }
  // Over ssh the environment is not passed on: a file in the home directory may name the state dir.
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  std::string text;
  if (home != nullptr && read_whole(join(home, ".fake-docker-state"), text)) return strip(text);
  return "";
}

void log_call(Store& store, const Args& argv) {
  Json rec = {{"argv", args_json(argv)}, {"cwd", cwd()}, {"time", now()}, {"pid", ::getpid()}};
  const Json* dbs = get(store.scenario(), "record_db_status");
  if (dbs != nullptr && dbs->is_object()) {
    rec["db_status"] = read_db_status(*dbs);
  } else if (dbs != nullptr && dbs->is_array()) {
    Json list = Json::array();
    for (const auto& d : *dbs) list.push_back(d.is_object() ? read_db_status(d) : Json());
    rec["db_status"] = list;
  }
  append_once(store.path("calls.log"), dumps(rec, {-1, false, false, ", ", ": "}) + "\n");
}

bool match_words(const Json& pattern, const Args& argv, bool exact) {
  if (pattern.size() > argv.size() || (exact && pattern.size() != argv.size())) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != Json("*") && pattern[i] != Json(argv[i])) return false;
  }
  return true;
}

// The scenario's overrides, first match wins. Returns when the built-in
// behaviour is to follow; `group_signal` is set for a group kill at exit.
void apply_override(Store& store, const Args& argv, int& group_signal) {
  const Json* rules = get(store.scenario(), "overrides");
  if (!truthy(rules) || !rules->is_array()) return;
  for (size_t i = 0; i < rules->size(); ++i) {
    const Json& rule = (*rules)[i];
    const Json* pat = get(rule, "match");
    if (pat == nullptr || !pat->is_array() || !match_words(*pat, argv, truthy(get(rule, "exact")))) continue;
    const Json* times = get(rule, "times");
    if (times != nullptr && !times->is_null()) {
      Store::Locked st(store);
      const std::string key = std::to_string(i);
      Json& hits = (*st)["hits"];
      const long long n = to_int(get(hits, key.c_str()), 0);
      if (n >= to_int(times)) continue;
      hits[key] = n + 1;
      st.save();
    }
    // After the answer (and the built-in behaviour): the whole process group
    // goes, the shell that ran docker on a node included.
    if (const Json* g = get(rule, "kill_group_after"); truthy(g)) group_signal = signal_of(*g);
    if (truthy(get(rule, "leave_child"))) leave_child(rule);
    if (const Json* file = get(rule, "wait_for_file"); truthy(file)) {
      const std::string path = py_str(*file);
      if (!wait_for_file(path, to_float(get(rule, "wait_timeout"), 30))) {
        write_out("stderr", "fake docker: timed out waiting for " + path + "\n");
      }
    }
    if (const Json* pause = get(rule, "sleep"); truthy(pause)) sleep_for(to_float(pause));
    if (const Json* append = get(rule, "append"); append != nullptr && append->is_object()) {
      // Another writer changing a file while the command runs.
      const std::string path = py_str(append->at("path"));
      FILE* f = std::fopen(path.c_str(), "a");
      if (f == nullptr) throw std::runtime_error("cannot open " + path + " to append");
      const std::string text = py_str(append->at("text"));
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    if (truthy(get(rule, "passthrough"))) return;
    if (const Json* sig = get(rule, "signal"); truthy(sig)) {
      write_out("stdout", text_of(rule, "stdout"));
      write_out("stderr", text_of(rule, "stderr"));
      ::kill(::getpid(), signal_of(*sig));
    }
    throw Exit{static_cast<int>(to_int(get(rule, "exit"), 0)), text_of(rule, "stdout"), text_of(rule, "stderr")};
  }
}

int run(const Args& argv) {
  const std::string sdir = state_dir_from_env();
  if (sdir.empty()) {
    write_out("stderr", "fake docker: FAKE_DOCKER_STATE is not set\n");
    return kUnsupported;
  }
  if (!is_dir(sdir)) {
    write_out("stderr", "fake docker: state directory " + sdir + " does not exist\n");
    return kUnsupported;
  }
  int group_signal = 0;
  int code = 0;
  try {
    Store store(sdir);
    log_call(store, argv);
    if (argv.empty()) die_unsupported(argv);
    apply_override(store, argv, group_signal);
    const CommandRow* row = nullptr;
    for (const auto& r : kCommands) {
      if (argv[0] == r.word) row = &r;
    }
    if (row == nullptr) die_unsupported(argv);
    row->handler(store, argv);
  } catch (const Exit& e) {
    write_out("stdout", e.out);
    write_out("stderr", e.err);
    code = e.code;
  } catch (const std::exception& e) {
    write_out("stderr", std::string("fake docker: ") + e.what() + "\n");
    code = 1;
  }
  if (group_signal != 0) ::killpg(::getpgrp(), group_signal);
  return code;
}

}  // namespace

}  // namespace fake_docker

int main(int argc, char** argv) {
  // As Python does: a closed pipe is an error of the write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return fake_docker::run(fake_docker::Args(argv + 1, argv + argc));
}
