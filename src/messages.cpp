// Every text the tool shows, and every message a run gives, in one place.
#include "messages.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "texts.h"

namespace text {

const char* const usage[5] = {
    "KORVAN Version %1.3f\n",      "\n", "KORVAN -V \n", "KORVAN file_name # Produce KORVAN.txt \n",
    "KORVAN file_name new_file\n",
};

const char* const in_place_usage = "usage: korvan-in-place [-f] [-q] [--check] [--] FILE...\n";
const char* const in_place_help =
    "Removes every carriage return (0x0D) from each FILE, in place: each ends up\n"
    "old or new, never part, with its owner, group, mode, ACL and attributes.\n"
    "A file with a NUL byte, or a UTF-16 or UTF-32 byte-order mark, is left as it is.\n"
    "\n"
    "  -f, --force    convert such files too\n"
    "  -q, --quiet    say nothing of files left as they are\n"
    "      --check    convert nothing; list the files that would change\n"
    "  -h, --help     show this help\n"
    "      --version  show the version\n"
    "  -V             alone: show the version and the usage on stderr; status 1\n"
    "      --         end of options: every later argument is a FILE\n"
    "\n"
    "Exit status: 0 when every file was converted or left as it is, 1 when one\n"
    "failed; with --check, 0 when none would change, 1 when some would, 2 on a\n"
    "failure; 2 for a usage error.\n";
const char* const in_place_version = "korvan-in-place %1.3f\n";
const char* const in_place_dash_v = "korvan-in-place version %1.3f\n";
const char* const unknown_option = "%s: unknown option '%s'\n";
const char* const unknown_letter = "%s: unknown option '-%c'\n";
const char* const try_help = "Try '%s --help' for more information.\n";

const char* const changed = "file changed while being converted";
const char* const another_took_name = "another file took its name while being converted";
const char* const shrank = "file shrank while being read";
const char* const grew = "file grew while being read";
const char* const not_regular = "not a regular file";
const char* const name_leads_elsewhere = "the name no longer leads to the file that was read";
const char* const unknown_error = "unknown error";

std::string foreign_link(const std::string& link) {
  return "symbolic link of another user not followed: " + link;
}

const char* not_text(TextKind kind) {
  switch (kind) {
    case TextKind::utf16:
      return "UTF-16 (byte-order mark)";
    case TextKind::utf32:
      return "UTF-32 (byte-order mark)";
    case TextKind::binary:
      return "binary (NUL byte)";
    case TextKind::one_byte:
      break;
  }
  return nullptr;
}

const char* const the_original = "the original";
const char* const the_old_output = "the old output";
const char* const the_file_in_its_name = "the file that had taken its name";
const char* const the_written_new_file = "the new file, written to meanwhile,";

std::string now_at(const char* reason, const char* what, const std::string& path) {
  return std::string(reason) + "; " + what + " is now " + path;
}

std::string left_behind(const std::string& path) { return "new file left behind: " + path; }

std::string kept_apart(const char* reason, const std::string& converted, const char* what,
                       const std::string& aside) {
  std::string note = std::string(reason) + "; the converted file is " + converted;
  if (!aside.empty()) note += std::string("; ") + what + " is " + aside;
  return note;
}

}  // namespace text

namespace korvan {

namespace {

// Why a file was refused, as korvan-in-place says it.
const char* reason_of(const Ending& ending) {
  if (ending.reason != nullptr) return ending.reason;
  if (ending.error != 0) return std::strerror(ending.error);
  return text::name_leads_elsewhere;
}

}  // namespace

void Messages::say(const Ending& ending, const char* left_behind) const {
  if (ending.outcome == Outcome::left_alone) {
    if (!quiet_)
      std::fprintf(stderr, "%s: %s: %s, left as it is\n", program_, ending.name, ending.reason);
    return;
  }
  if (program_ != nullptr) {
    std::fprintf(stderr, "%s: %s: %s%s%s\n", program_, ending.name, reason_of(ending),
                 left_behind != nullptr ? "; " : "", left_behind != nullptr ? left_behind : "");
  } else if (ending.outcome == Outcome::refused) {
    // A file that cannot be opened, or used as asked, is named alone.
    if (left_behind != nullptr) {
      std::fprintf(stderr, "%s: %s\n", ending.name, left_behind);
    } else {
      std::fprintf(stderr, "%s\n", ending.name);
    }
  } else if (left_behind != nullptr) {
    std::fprintf(stderr, "%s: %s; %s\n", ending.name, ending.reason, left_behind);
  } else {
    std::fprintf(stderr, "%s: %s\n", ending.name, ending.reason);
  }
}

void Messages::no_memory(const char* name, Block block, std::int64_t size) const {
  if (program_ != nullptr) {
    no_memory(name);
    return;
  }
  std::fprintf(stderr, "%s = malloc(size)\n%" PRId64 " bytes%s", block == Block::p ? "p" : "buffer",
               size, whole_lines_ ? "\n" : "");
}

void Messages::no_memory(const char* name) const {
  std::fprintf(stderr, "%s: %s: %s\n", program_, name, std::strerror(ENOMEM));
}

void Messages::no_memory() const {
  std::fprintf(stderr, "%s: %s\n", program_, std::strerror(ENOMEM));
}

void Messages::would_change(const char* name) { std::printf("%s\n", name); }

void Messages::unknown_option(const char* option) const {
  std::fprintf(stderr, text::unknown_option, program_, option);
  std::fprintf(stderr, text::try_help, program_);
}

void Messages::unknown_option(char letter) const {
  std::fprintf(stderr, text::unknown_letter, program_, letter);
  std::fprintf(stderr, text::try_help, program_);
}

}  // namespace korvan
