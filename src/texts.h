// Every text the tool shows its user, each defined once (messages.cpp):
// korvan's usage, byte for byte as it has always been; korvan-in-place's
// usage, help and option errors; the reasons a file was not converted, the
// notes on files left as they are, and where files were left. The system's
// own reasons (strerror, FormatMessage) come on top.
#pragma once

#include <string>

#include "text_kind.h"

namespace text {

// korvan's usage: five writes in this order, the first given the version.
extern const char* const usage[5];

// korvan-in-place.
extern const char* const in_place_usage;        // its one usage line
extern const char* const in_place_help;         // after the usage line, for --help
extern const char* const in_place_version;      // --version, given the version
extern const char* const in_place_dash_v;       // -V alone, given the version
extern const char* const unknown_option;        // given the program and the option
extern const char* const unknown_letter;        // given the program and the letter
extern const char* const unknown_option_shown;  // given the program and the option, quoted
extern const char* const try_help;              // given the program
extern const char* const bad_jobs;              // given the program and -j's number as given
extern const char* const bad_jobs_shown;        // the same, the number shown as a name
extern const char* const missing_jobs;          // given the program and the option

// Why a file was not converted, or not all of it.
extern const char* const changed;               // written to, or its rights changed
extern const char* const another_took_name;     // its name, while being converted
extern const char* const shrank;                // fewer bytes than its size
extern const char* const grew;                  // more bytes than its size
extern const char* const not_regular;           // a device, a pipe, a socket
extern const char* const name_leads_elsewhere;  // no reason of its own: the name moved
extern const char* const unknown_error;         // a system error with no text
extern const char* const standard_output;       // named where it cannot be written

// A symbolic link of another user on the way to a file, not followed.
std::string foreign_link(const std::string& link);

// Why a file is left as it is: no text (TextScan::flaw).
std::string not_text(const TextScan& scan);

// The files named where a step failed half way.
extern const char* const the_original;
extern const char* const the_old_output;
extern const char* const the_file_in_its_name;  // that had taken the name
extern const char* const the_written_new_file;  // the new file, written to meanwhile

// How a name is shown. Once names_quoted() is called (korvan-in-place), a
// name with a control character, or bytes that are no UTF-8, is shown as
// the shell would read it back: plain runs in single quotes, the rest as
// $'\NNN' (octal) or $'\n', $'\t' and the like, so that no terminal acts on
// it; any other name, and every name before (korvan), as it is.
void names_quoted();
std::string name_shown(const char* name);
inline std::string name_shown(const std::string& name) { return name_shown(name.c_str()); }

// The reason, and where what is now (path).
std::string now_at(const char* reason, const char* what, const std::string& path);
// A new file that could not be removed, and where it is.
std::string left_behind(const std::string& path);
// The reason, where the converted file is, and where aside is not empty,
// where what (the original or the old output) is.
std::string kept_apart(const char* reason, const std::string& converted, const char* what,
                       const std::string& aside);

}  // namespace text
