#include "names_seen.h"

using korvan::Outcome;

bool NamesSeen::seen_before_open(const char* name) {
  if (!platform::files_known_by_name()) return false;
  const std::string key = platform::file_key(name);
  return !key.empty() && !done_.insert(key).second;
}

Outcome NamesSeen::admit(const char* name, const platform::FileInfo& info, unsigned job) {
  Job& mine = job_[job];
  mine.last_id = {};
  mine.last_key.clear();
  mine.last_in_group = {};
  if (platform::files_known_by_name()) return Outcome::go_on;
  const Id id{info.device, info.id};
  const bool by_identity = info.links == 1 && !info.directory;
  std::string key;
  if (by_identity ? single_.contains(id)
                  : !(key = platform::file_key(name)).empty() && done_.contains(key)) {
    return Outcome::skipped;
  }
  if (in_group_.contains(id)) return Outcome::retry;
  if (by_identity) {
    single_.insert(id);
    mine.last_id = id;
  }
  if (!key.empty()) {
    done_.insert(key);
    mine.last_key = key;
  }
  in_group_.insert(id);
  mine.ids.push_back(id);
  mine.last_in_group = id;
  return Outcome::go_on;
}

void NamesSeen::take_back(unsigned job) {
  Job& mine = job_[job];
  if (mine.last_id != Id{}) single_.erase(mine.last_id);
  done_.erase(mine.last_key);
  // Still in the group as before: its identity goes with the group's end,
  // as the file it stands for is read again only then.
}

void NamesSeen::landed(unsigned job) {
  Job& mine = job_[job];
  if (mine.last_in_group != Id{}) in_group_.erase(mine.last_in_group);
  mine.last_in_group = {};
}

void NamesSeen::group_done(unsigned job) {
  Job& mine = job_[job];
  for (const Id& id : mine.ids) {
    single_.erase(id);
    in_group_.erase(id);
  }
  mine.ids.clear();
}
