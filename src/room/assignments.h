#pragma once
// Recognition of the master's assignment lines ("ASSIGN:<member>:<task>"), shared by the
// exchange and the task list. Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvane::room {

// One assignment: the member's name as written (trimmed) and its task (trimmed).
struct Assignment {
  std::string Member;
  std::string Task;
};

// Every assignment line of `text`, in order, repeats included. A line counts when it begins
// with "ASSIGN:" at its first character; the rest is split at its first ':' into member and task,
// both trimmed of Unicode white space. A rest without ':' yields nothing. Lines are split at "\n"
// only, so a carriage return before it is trimmed away with the task's white space.
std::vector<Assignment> assignmentLines(std::string_view text);

// The assignment map of one master reply: one entry per member name, holding the task of that
// name's last line, in the order of each name's first line (so the members of one reply run in a
// predictable order). Empty names and tasks are kept like any other.
std::vector<Assignment> parseAssignments(std::string_view text);

// The JSON text of `assignments`: [{"member":...,"task":...}, ...] in their order, no white space.
// Invalid UTF-8 becomes U+FFFD.
std::string AssignmentsToJson(const std::vector<Assignment>& assignments);

// Reads assignments in the form AssignmentsToJson writes: a JSON array of objects, each with the
// strings "member" and "task" (other members are ignored). Fails with a sentence saying what is
// wrong when `text` is not of that form.
Result<std::vector<Assignment>> AssignmentsFromJson(std::string_view text);

}  // namespace corvane::room
