/*
 * Keeps the fake containers in a JSON file that successive processes share. Store reads the
 * scenario once, and Store::Locked holds an exclusive lock from before the state is read until
 * after it is written back. A change reaches the file only if save was called before the Locked
 * object goes away. The remaining functions work on container objects as plain JSON: new_container
 * builds one, advance_state and set_states move its position and have enter_state update the
 * counters, and container_object derives the inspect answer from them.
 */
#include "state.hpp"

#include "os_util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fake_docker {

Store::Store(std::string dir) : dir_(std::move(dir)) {
  std::string text;
  // A scenario that cannot be read is no error and acts as an empty object, whereas text that does
  // not parse ends the call.
  if (!read_whole(path("scenario.json"), text)) {
    scenario_ = Json::object();
    return;
  }
  try {
    scenario_ = Json::parse(text);
  } catch (const std::exception& e) {
    throw Exit{kUnsupported, "", std::string("fake docker: scenario.json is not valid JSON: ") + e.what() + "\n"};
  }
  // Valid JSON of another type is dropped, so scenario_ is an object whenever construction
  // succeeds.
  if (!scenario_.is_object()) scenario_ = Json::object();
}

Json Store::initial_state() const {
  Json st = {{"images", Json::array()}, {"networks", Json::array()}, {"containers", Json::object()},
             {"servers", Json::object()}, {"hits", Json::object()}};
  const auto seed_unique = [](Json& list, const Json* from) {
    if (from == nullptr || !from->is_array()) return;
    for (const auto& v : *from) {
      // Keeps the order of first appearance: a, b, a becomes a, b.
      if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
  };
  seed_unique(st["images"], get(scenario_, "images"));
  seed_unique(st["networks"], get(scenario_, "networks"));
  const Json* containers = get(scenario_, "containers");
  if (truthy(containers) && containers->is_object()) {
    for (auto it = containers->begin(); it != containers->end(); ++it) {
      // Its id the same in every run until the state is first saved, as a
      // container's id is.
      Json c = new_container(it.value(), nullptr, "");
      // Derived from the name alone, replacing the random id that new_container drew.
      c["id"] = sha256_hex("container " + it.key());
      st["containers"][it.key()] = std::move(c);
    }
  }
  return st;
}

Store::Locked::Locked(Store& store) : store_(store) {
  // The lock sits on a file of its own because state.json is replaced by rename, and a lock on it
  // would stay with the old file. Close-on-exec keeps a program started meanwhile from inheriting
  // the descriptor and with it the lock. A second Locked on the same directory, including the one
  // in peek, waits for this one, so nesting them in one thread never returns.
  fd_ = ::open(store.path("state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // A signal can interrupt the wait, in which case it is taken up again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  std::string text;
  bool loaded = false;
  if (read_whole(store.path("state.json"), text)) {
    try {
      state_ = Json::parse(text);
      loaded = true;
    } catch (const std::exception&) {
    }
  }
  if (!loaded) state_ = store.initial_state();
}

Store::Locked::~Locked() {
  if (dirty_) {
    const std::string target = store_.path("state.json");
    // The pid gives each process its own temporary file, and staying in the same directory keeps
    // the rename within one file system.
    const std::string tmp = target + "." + std::to_string(::getpid()) + ".tmp";
    // Keys are sorted at every level, so the order in which members were added does not survive a
    // save and a reload.
    const std::string text = dumps_indent(state_, 1, true);
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out >= 0) {
      std::string_view rest = text;
      while (!rest.empty()) {
        // write may take only part of the text, so the loop goes on with what is left.
        const ssize_t n = ::write(out, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(out);
      ::rename(tmp.c_str(), target.c_str());
    }
  }
  // Closing releases the lock, so it has to come after the rename; otherwise another process could
  // read the old state and later overwrite this one.
  if (fd_ >= 0) ::close(fd_);
}

Json Store::peek() {
  Locked st(*this);
  // The copy is made before st is destroyed, thus still under the lock. Nothing is marked for
  // saving, so a state seeded here is not written.
  return *st;
}

// ---------------------------------------------------------------- containers

namespace {

std::string word_at(const Json& list, long long pos) {
  if (!list.is_array() || list.empty()) return "";
  // Clamps to the list: with three entries, position 5 reads the last and -1 the first.
  // advance_state relies on this when it moves past the end.
  const size_t i = std::min(static_cast<size_t>(pos < 0 ? 0 : pos), list.size() - 1);
  return list[i].is_string() ? list[i].get<std::string>() : py_str(list[i]);
}

// "restarted": docker restarted the container between two reads, so it is
// seen running again with a new start time and one more restart.
std::string shown_status(const std::string& word) { return word == "restarted" ? "running" : word; }

long long member_int(const Json& c, const char* key) { return to_int(get(c, key), 0); }

// Counts starts and restarts as docker does when the entry at pos is reached.
void enter_state(Json& c) {
  const std::string word = word_at(c["states"], member_int(c, "pos"));
  // This is the status stored by the previous call, so a repeated entry is not counted twice:
  // running, running, restarted ends with two starts and one restart. The pointer leads into c,
  // whose members lie in a vector, so was must not be used after a member may have been added.
  const Json* before = get(c, "shown");
  const auto was = [&](const char* s) { return before != nullptr && before->is_string() && *before == s; };
  if (word == "restarted") {
    c["starts"] = member_int(c, "starts") + 1;
    c["restarts"] = member_int(c, "restarts") + 1;
  } else if (word == "running" && !was("running")) {
    c["starts"] = member_int(c, "starts") + 1;
  } else if (word == "restarting" && !was("restarting")) {
    // docker counts the restart when it schedules it; the start time stays
    // that of the run that ended.
    c["restarts"] = member_int(c, "restarts") + 1;
    // A container that begins in "restarting" must have run before, and at least one start gives
    // started_at a real time to show.
    c["starts"] = std::max(member_int(c, "starts"), 1LL);
  }
  // "restarted" is stored as "running", so a "running" entry after it adds no further start.
  c["shown"] = shown_status(word);
}

}  // namespace

Json new_container(const Json& spec_in, const Json& argv, const std::string& image) {
  // Brings the accepted forms down to one: null becomes a list with one running state, and a list
  // becomes an object with that list as "states". The pointers taken from spec afterwards need it
  // to stay unchanged.
  Json spec = spec_in.is_null() ? Json::array({"running"}) : spec_in;
  if (spec.is_array()) spec = Json{{"states", spec}};
  const Json* states = get(spec, "states");
  const Json* health_in = get(spec, "health");
  Json health = health_in != nullptr ? *health_in : Json();
  // A single health word becomes a list of one, which current_health then shows at every position.
  if (health.is_string()) health = Json::array({health});
  std::string img = image;
  if (img.empty()) {
    const Json* si = get(spec, "image");
    img = truthy(si) && si->is_string() ? si->get<std::string>() : "fake/image:latest";
  }
  const Json* labels = get(spec, "labels");
  Json c = {{"id", random_hex(32)},
            {"states", truthy(states) ? *states : Json::array({"running"})},
            {"health", truthy(health) ? health : Json()},
            {"pos", 0},
            {"loop", truthy(get(spec, "loop"))},
            {"starts", 0},
            {"restarts", 0},
            {"shown", nullptr},
            {"exit_code", to_int(get(spec, "exit_code"), 0)},
            {"image", img},
            {"argv", argv},
            {"labels", truthy(labels) ? *labels : Json::object()},
            {"hold_last", to_float(get(spec, "hold_last"), 0)}};
  // With "shown" still null, a first entry of "running" is counted here, so such a container is
  // returned with one start.
  enter_state(c);
  return c;
}

// Status and health share pos but clamp to their own lengths. With one state and the health list
// starting, healthy, a step moves pos to 1: the status stays and the health becomes healthy. With
// "loop" set, pos wraps by the number of states instead.
void advance_state(Json& c) {
  const long long pos = member_int(c, "pos");
  const long long n = static_cast<long long>(c["states"].size());
  if (pos + 1 < n) {
    c["pos"] = pos + 1;
  } else if (truthy(get(c, "loop"))) {
    c["pos"] = 0;
  } else {
    c["pos"] = pos + 1;  // the health sequence may still be moving on
    // The entry shown is still the last one, and entering it again would count another restart for
    // "restarted".
    return;
  }
  enter_state(c);
}

// The counters are kept, and a new "running" on a container already shown running adds no start.
// As pos is shared, the health sequence begins again too.
void set_states(Json& c, const Json& states) {
  c["states"] = states;
  c["pos"] = 0;
  c["loop"] = false;
  enter_state(c);
}

std::string current_status(const Json& c) {
  return shown_status(word_at(c.at("states"), member_int(c, "pos")));
}

Json current_health(const Json& c) {
  const Json* health = get(c, "health");
  if (!truthy(health) || !health->is_array()) return nullptr;
  // The list is not empty at this point, so size() - 1 cannot wrap around.
  const size_t i = std::min(static_cast<size_t>(std::max(member_int(c, "pos"), 0LL)), health->size() - 1);
  return (*health)[i];
}

std::string started_at(const Json& c) {
  const long long n = member_int(c, "starts");
  if (n == 0) return "0001-01-01T00:00:00Z";
  // The time depends on the start count alone, so repeated reads agree and each start shows a
  // later time. A count of 2 adds two seconds to the base and gives the fraction .000002001.
  const time_t t = static_cast<time_t>(1704067200 + n);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%09lldZ", n * 1000 + 1);
  return std::string(buf) + frac;
}

void leave_created(Store& store, const std::string& name) {
  Store::Locked st(store);
  Json& containers = (*st)["containers"];
  // Tested first because operator[] would insert a member for an unknown name. The function takes
  // the lock itself, so the caller must not hold it.
  if (containers.contains(name)) {
    set_states(containers[name], Json::array({"created"}));
    st.save();
  }
}

bool add_unique(Json& list, const std::string& img) {
  if (std::find(list.begin(), list.end(), Json(img)) != list.end()) return false;
  list.push_back(img);
  return true;
}

Json container_object(const std::string& name, const Json& c) {
  const std::string st = current_status(c);
  const Json hl = current_health(c);
  const Json* exit_code = get(c, "exit_code");
  Json state = {{"Status", st},
                {"Running", st == "running"},
                {"Paused", st == "paused"},
                {"Restarting", st == "restarting"},
                {"OOMKilled", false},
                {"Dead", st == "dead"},
                {"Pid", st == "running" ? 4242 : 0},
                {"ExitCode", (st == "exited" || st == "dead") ? (exit_code ? *exit_code : Json(0)) : Json(0)},
                {"Error", ""},
                {"StartedAt", started_at(c)},
                {"FinishedAt", "0001-01-01T00:00:00Z"}};
  // Without a health sequence the key is left out altogether, not set to null.
  if (!hl.is_null()) state["Health"] = {{"Status", hl}, {"FailingStreak", 0}, {"Log", Json::array()}};
  const Json* labels = get(c, "labels");
  const Json* restarts = get(c, "restarts");
  const std::string image = str_at(c, "image");
  return {{"Id", c.at("id")},
          {"Name", "/" + name},
          {"State", state},
          {"Image", "sha256:" + sha256_hex(image)},
          {"Config", {{"Image", c.at("image")}, {"Labels", truthy(labels) ? *labels : Json::object()}}},
          {"RestartCount", restarts ? *restarts : Json(0)}};
}

}  // namespace fake_docker
