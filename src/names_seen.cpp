#include "names_seen.h"

using korvan::Outcome;

bool NamesSeen::seen_before_open(const char* name) {
  if (!platform::files_known_by_name()) return false;
  const std::string key = platform::file_key(name);
  return !key.empty() && !done_.emplace(key, -1).second;
}

Outcome NamesSeen::admit(const char* name, const platform::FileInfo& info, unsigned job,
                         int order) {
  Job& mine = job_[job];
  mine.last_id = {};
  mine.last_key.clear();
  mine.last_order = order;
  mine.last_in_group = {};
  mine.taken_from = -1;
  if (platform::files_known_by_name()) return Outcome::go_on;
  const Id id{info.device, info.id};
  const bool by_identity = info.links == 1 && !info.directory;
  std::string key;
  int* owner = nullptr;
  if (by_identity) {
    if (const auto found = single_.find(id); found != single_.end()) owner = &found->second;
  } else if (!(key = platform::file_key(name)).empty()) {
    if (const auto found = done_.find(key); found != done_.end()) owner = &found->second;
  }
  if (owner != nullptr && *owner != order) {
    // Seen by an earlier name, or one without a place: this one is passed
    // over. Seen by a later one, which came first: this one takes it over.
    if (order < 0 || *owner < order) return Outcome::skipped;
    mine.taken_from = *owner;
    *owner = order;
    if (by_identity) mine.ids.emplace_back(id, order);
    return Outcome::retry;
  }
  if (const auto held = in_group_.find(id); held != in_group_.end() && held->second != order) {
    if (one_group_ && order >= 0 && held->second > order) {
      mine.taken_from = held->second;
      held->second = order;
      mine.ids.emplace_back(id, order);
    }
    return Outcome::retry;
  }
  if (by_identity && owner == nullptr) {
    single_.emplace(id, order);
    mine.last_id = id;
  }
  if (!key.empty() && owner == nullptr) {
    done_.emplace(key, order);
    mine.last_key = key;
  }
  in_group_.emplace(id, order);
  mine.ids.emplace_back(id, order);
  mine.last_in_group = id;
  return Outcome::go_on;
}

namespace {

// Erases what order holds at key, not what another name took over.
template <typename Map, typename Key>
void erase_own(Map& map, const Key& key, int order) {
  if (const auto found = map.find(key); found != map.end() && found->second == order) {
    map.erase(found);
  }
}

}  // namespace

void NamesSeen::take_back(unsigned job) {
  Job& mine = job_[job];
  if (mine.last_id != Id{}) erase_own(single_, mine.last_id, mine.last_order);
  if (!mine.last_key.empty()) erase_own(done_, mine.last_key, mine.last_order);
  // Still in the group as before: its identity goes with the group's end,
  // as the file it stands for is read again only then.
}

void NamesSeen::landed(unsigned job) {
  Job& mine = job_[job];
  if (mine.last_in_group != Id{}) {
    erase_own(in_group_, mine.last_in_group, mine.last_order);
    if (!mine.ids.empty() && mine.ids.back().first == mine.last_in_group) {
      mine.landed.push_back(mine.ids.back());
      mine.ids.pop_back();
    }
  }
  mine.last_in_group = {};
}

void NamesSeen::group_done(unsigned job) {
  Job& mine = job_[job];
  for (const auto& [id, order] : mine.ids) {
    erase_own(single_, id, order);
    erase_own(in_group_, id, order);
  }
  mine.ids.clear();
  if (mine.landed.size() >= most_kept) {
    for (const auto& [id, order] : mine.landed) erase_own(single_, id, order);
    mine.landed.clear();
  }
}
