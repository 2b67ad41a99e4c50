// A stand-in for TDLib's JSON library: the same four C functions, playing a scripted exchange.
// Tests load it through the TDLib library path setting, so the real binding talks to it.
//
// Environment, read when a client id is created (so each client follows the script set then):
//   FAKE_TDJSON_SCRIPT  a JSON file: {"on_create": [objects], "rules": [rule, ...]}
//   FAKE_TDJSON_LOG     optional: every request is appended as one line "<client id>\t<JSON text>",
//                       every td_execute call as "execute\t<JSON text>"
//   FAKE_TDJSON_INBOX   optional: a file whose lines (JSON objects) are delivered to the newest
//                       client the next time it polls; the file is removed once read. Write it
//                       elsewhere and rename it into place.
//
// A rule: {"on": {members}, "updates": [objects], "reply": object, "after": [objects], "once": bool}.
// A request matches when it holds every member of "on" with an equal value; the first matching
// rule answers: "updates" are delivered, then "reply" with the request's "@extra", then "after".
// Without "reply" the request gets no answer. A rule with "once" is used up by its first match.
// Every delivered object gets the client's "@client_id"; a JSON string in a list is delivered as
// its raw text, so a test can send text that is not JSON. Requests no rule matches: "close" and
// "logOut" walk the client to authorizationStateClosed; anything else gets error 400.

#include "support/json.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = tessarine::support::json;

struct Rule {
    json::Value on;
    json::Value updates;
    std::optional<json::Value> reply;
    json::Value after;
    bool once = false;
    bool used = false;
};

struct Fake {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    std::map<int, std::vector<Rule>> rules;
    int last_client = 0;
    std::string received; // what the last td_receive returned
    std::string executed;
};

Fake& fake()
{
    static Fake* instance = new Fake();
    return *instance;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void log_line(const std::string& line)
{
    auto path = env("FAKE_TDJSON_LOG");
    if (path.empty())
        return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool contains_members(const json::Value& request, const json::Value& pattern)
{
    if (!pattern.is_object())
        return false;
    for (const auto& member : pattern.as_object()) {
        const auto* value = request.find(member.key);
        if (!value || !(*value == member.value))
            return false;
    }
    return true;
}

// Queues one object (or raw text) for a client; the caller holds the mutex.
void deliver(Fake& state, int client, const json::Value& item, const json::Value* extra = nullptr)
{
    if (item.is_string()) {
        state.queue.push_back(item.as_string());
        return;
    }
    json::Value object = item;
    if (!object.is_object())
        return;
    if (extra)
        object.add("@extra", *extra);
    if (!object.find("@client_id"))
        object.add("@client_id", client);
    state.queue.push_back(json::to_string(object));
}

void deliver_all(Fake& state, int client, const json::Value& list)
{
    if (!list.is_array())
        return;
    for (const auto& item : list.as_array())
        deliver(state, client, item);
}

json::Value authorization_update(const char* type)
{
    json::Value state = json::Value::object();
    state.add("@type", type);
    json::Value update = json::Value::object();
    update.add("@type", "updateAuthorizationState").add("authorization_state", std::move(state));
    return update;
}

void read_inbox(Fake& state)
{
    auto path = env("FAKE_TDJSON_INBOX");
    if (path.empty() || state.last_client == 0)
        return;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return;
    std::fclose(file);
    auto text = read_all(path);
    std::remove(path.c_str());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        auto parsed = json::parse(line);
        if (parsed)
            deliver(state, state.last_client, *parsed);
        else
            state.queue.push_back(line);
    }
}

}

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id()
{
    auto& state = fake();
    std::lock_guard lock(state.mutex);
    int client = ++state.last_client;
    auto& rules = state.rules[client];
    auto script_path = env("FAKE_TDJSON_SCRIPT");
    if (script_path.empty())
        return client;
    auto script = json::parse(read_all(script_path));
    if (!script || !script->is_object()) {
        std::fprintf(stderr, "fake_tdjson: the script %s is not a JSON object\n", script_path.c_str());
        return client;
    }
    if (const auto* rule_list = script->find("rules"); rule_list && rule_list->is_array()) {
        for (const auto& entry : rule_list->as_array()) {
            Rule rule;
            if (const auto* on = entry.find("on"))
                rule.on = *on;
            if (const auto* updates = entry.find("updates"))
                rule.updates = *updates;
            if (const auto* reply = entry.find("reply"))
                rule.reply = *reply;
            if (const auto* after = entry.find("after"))
                rule.after = *after;
            if (const auto* once = entry.find("once"); once && once->is_bool())
                rule.once = once->as_bool();
            rules.push_back(std::move(rule));
        }
    }
    if (const auto* on_create = script->find("on_create"))
        deliver_all(state, client, *on_create);
    state.ready.notify_all();
    return client;
}

__attribute__((visibility("default"))) void td_send(int client_id, const char* request)
{
    auto& state = fake();
    std::string text(request);
    log_line(std::to_string(client_id) + "\t" + text);
    auto parsed = json::parse(text);
    std::lock_guard lock(state.mutex);
    if (!parsed || !parsed->is_object())
        return;
    const json::Value* extra = parsed->find("@extra");
    json::Value no_extra;
    if (!extra)
        extra = &no_extra;

    for (auto& rule : state.rules[client_id]) {
        if (rule.used || !contains_members(*parsed, rule.on))
            continue;
        if (rule.once)
            rule.used = true;
        deliver_all(state, client_id, rule.updates);
        if (rule.reply)
            deliver(state, client_id, *rule.reply, extra);
        deliver_all(state, client_id, rule.after);
        state.ready.notify_all();
        return;
    }

    const auto* type = parsed->find("@type");
    std::string type_text = type && type->is_string() ? type->as_string() : "";
    if (type_text == "close" || type_text == "logOut") {
        deliver(state, client_id, authorization_update(type_text == "close" ? "authorizationStateClosing" : "authorizationStateLoggingOut"));
        json::Value ok = json::Value::object();
        ok.add("@type", "ok");
        deliver(state, client_id, ok, extra);
        deliver(state, client_id, authorization_update("authorizationStateClosed"));
    } else {
        json::Value error = json::Value::object();
        error.add("@type", "error").add("code", 400).add("message", "no scripted reply for " + type_text);
        deliver(state, client_id, error, extra);
    }
    state.ready.notify_all();
}

__attribute__((visibility("default"))) const char* td_receive(double timeout)
{
    auto& state = fake();
    std::unique_lock lock(state.mutex);
    // The inbox is a file, so it is looked at every few milliseconds while waiting.
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
        read_inbox(state);
        auto now = std::chrono::steady_clock::now();
        if (!state.queue.empty() || now >= deadline)
            break;
        state.ready.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
    if (state.queue.empty())
        return nullptr;
    state.received = std::move(state.queue.front());
    state.queue.pop_front();
    return state.received.c_str();
}

__attribute__((visibility("default"))) const char* td_execute(const char* request)
{
    auto& state = fake();
    log_line(std::string("execute\t") + request);
    std::lock_guard lock(state.mutex);
    state.executed = R"({"@type":"ok"})";
    return state.executed.c_str();
}

}
