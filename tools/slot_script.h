// The scripted client actions of korvi-slot ("--at SECONDS:ACTION"): parsing, and handing
// them out in time order as the run goes on.
#pragma once

#include <string>
#include <vector>

struct SLOT_ACTION {
    double at = 0;       // seconds after the application started
    std::string action;  // one of slot_action_names()
};

// The action names: suspend, resume, quit, abort, reread, kill-client.
const std::vector<std::string>& slot_action_names();

// Parses "SECONDS:ACTION" (SECONDS a non-negative decimal number). On failure returns false,
// leaves `a` unchanged and puts a one-line reason in `error`.
bool parse_slot_action(const std::string& arg, SLOT_ACTION& a, std::string& error);

class SLOT_SCRIPT {
public:
    // Actions at the same time keep the order in which they were added.
    void add(const SLOT_ACTION& a);
    // Removes and returns, in time order, every action due at `elapsed` seconds.
    std::vector<SLOT_ACTION> take_due(double elapsed);
    bool empty() const { return actions_.empty(); }

private:
    std::vector<SLOT_ACTION> actions_;  // sorted by time, stable
};
