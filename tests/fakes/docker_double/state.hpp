// The double's state directory: the scenario (read on every call), state.json
// under an flock on state.lock, and the containers' state sequences.
#pragma once

#include "pyjson.hpp"

#include <string>

namespace fake_docker {

class Store {
 public:
  explicit Store(std::string dir);  // reads scenario.json; throws Exit on text that is no JSON
  const std::string& dir() const { return dir_; }
  const Json& scenario() const { return scenario_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The state under the lock, reread from state.json (seeded from the
  // scenario when absent or unreadable); written back on release when saved.
  class Locked {
   public:
    explicit Locked(Store& store);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Json& operator*() { return state_; }
    Json* operator->() { return &state_; }
    void save() { dirty_ = true; }

   private:
    Store& store_;
    int fd_ = -1;
    Json state_;
    bool dirty_ = false;
  };

  // A copy of the state, read under the lock.
  Json peek();

 private:
  Json initial_state() const;
  std::string dir_;
  Json scenario_;
};

// A container made from a spec: a list of states, or {"states", "health",
// "exit_code", "image", "labels", "loop", "hold_last"}; argv may be null.
Json new_container(const Json& spec, const Json& argv, const std::string& image);
// One step on in the state sequence (staying on the last entry, or wrapping with "loop").
void advance_state(Json& c);
void set_states(Json& c, const Json& states);
// The status shown now and the health status (null without a health sequence).
std::string current_status(const Json& c);
Json current_health(const Json& c);
std::string started_at(const Json& c);
// A container whose start failed is left "created" (when it is still there).
void leave_created(Store& store, const std::string& name);
// Adds img to a list of names unless it is there; true when added.
bool add_unique(Json& list, const std::string& img);
// docker inspect's object of the container.
Json container_object(const std::string& name, const Json& c);

}  // namespace fake_docker
