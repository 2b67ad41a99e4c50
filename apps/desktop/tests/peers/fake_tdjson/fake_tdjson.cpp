// A stand-in for TDLib's JSON library: the same four C functions, playing a scripted exchange.
// Tests load it through the TDLib library path setting, so the real binding talks to it.
//
// Environment, read when a client id is created (so each client follows the script set then):
//   FAKE_TDJSON_SCRIPT  a JSON file: {"on_create": [objects], "rules": [rule, ...]}
//   FAKE_TDJSON_LOG     optional: every request is appended as one line "<client id>\t<JSON text>",
//                       every td_execute call as "execute\t<JSON text>"
//   FAKE_TDJSON_INBOX   optional: a file whose lines (JSON objects) are delivered to the newest
//                       client the next time it polls; the file is removed once read. Write it
//                       elsewhere and rename it into place. A line {"@post_history": [messages]}
//                       is not delivered: its messages join the chats' history unannounced, as
//                       messages TDLib skipped over in a channel gap.
//
// A rule: {"on": {members}, "updates": [objects], "reply": object, "after": [objects], "once": bool,
// "then_answer": bool}. A request matches when it holds every member of "on" with an equal value;
// the first matching rule answers: "updates" are delivered, then "reply" with the request's
// "@extra", then "after". Without "reply" the request gets no answer, unless "then_answer" hands it
// on to the stand-in's own answer below. A rule with "once" is used up by its first match.
// Every delivered object gets the client's "@client_id"; a JSON string in a list is delivered as
// its raw text, so a test can send text that is not JSON. Requests no rule matches: "close" and
// "logOut" walk the client to authorizationStateClosed; "getChatHistory" answers from the history
// kept here; anything else gets error 400. As TDLib does, "getChatHistory" is refused unless the
// last authorization state delivered to the client (an update, or the reply to
// getAuthorizationState) is authorizationStateReady: with error 500 "Request aborted" once the
// client is closing or closed, with error 401 "Unauthorized" before sign-in and while logging out.
//
// The history is the account's, shared by every client made with the same FAKE_TDJSON_INBOX (one
// test's, whose clients stand for restarts of one agent): each delivered updateNewMessage adds its
// message, and "@post_history" adds messages without one. getChatHistory answers "messages" newest
// first, starting from exactly from_message_id (0: the newest), a negative offset adding that many
// newer ones, at most limit (1 to 100). As TDLib often does while a chat's history is not loaded yet,
// a request from the newest message answers that message alone.

#include "support/json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
    bool then_answer = false;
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
    // By chat, then message id; kept for the clients of history_inbox.
    std::map<std::int64_t, std::map<std::int64_t, json::Value>> history;
    std::string history_inbox;
    // The last authorization state type delivered to each client.
    std::map<int, std::string> authorization;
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

std::optional<std::int64_t> integer(const json::Value* value)
{
    if (!value)
        return std::nullopt;
    if (value->kind() == json::Kind::I64)
        return value->as_i64();
    if (value->kind() == json::Kind::U64 && value->as_u64() <= std::uint64_t(INT64_MAX))
        return static_cast<std::int64_t>(value->as_u64());
    return std::nullopt;
}

// Keeps a message in its chat's history; one without integer ids is left out.
void remember(Fake& state, const json::Value& message)
{
    if (!message.is_object())
        return;
    auto chat = integer(message.find("chat_id"));
    auto id = integer(message.find("id"));
    if (chat && id)
        state.history[*chat].insert_or_assign(*id, message);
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
    const auto* type = object.find("@type");
    if (type && *type == json::Value("updateNewMessage")) {
        if (const auto* message = object.find("message"))
            remember(state, *message);
    }
    const auto* authorization = type && *type == json::Value("updateAuthorizationState") ? object.find("authorization_state") : type;
    if (authorization && authorization->is_object())
        authorization = authorization->find("@type");
    if (authorization && authorization->is_string() && authorization->as_string().starts_with("authorizationState"))
        state.authorization[client] = authorization->as_string();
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
        const json::Value* posted = parsed && parsed->is_object() ? parsed->find("@post_history") : nullptr;
        if (posted && posted->is_array()) {
            for (const auto& message : posted->as_array())
                remember(state, message);
        } else if (parsed) {
            deliver(state, state.last_client, *parsed);
        } else {
            state.queue.push_back(line);
        }
    }
}

json::Value error_object(std::string message, std::int64_t code = 400)
{
    json::Value error = json::Value::object();
    error.add("@type", "error").add("code", code).add("message", std::move(message));
    return error;
}

// getChatHistory's answer from the kept history.
json::Value chat_history(const Fake& state, const json::Value& request)
{
    auto chat = integer(request.find("chat_id"));
    auto from = integer(request.find("from_message_id")).value_or(0);
    auto offset = integer(request.find("offset")).value_or(0);
    auto limit = integer(request.find("limit")).value_or(0);
    if (!chat)
        return error_object("Chat not found");
    if (limit <= 0 || limit > 100)
        return error_object("Parameter limit must be positive");
    if (offset > 0 || offset <= -100 || (offset < 0 && limit < -offset))
        return error_object("Parameter offset must be between -99 and 0");
    std::vector<const json::Value*> newest_first;
    if (auto found = state.history.find(*chat); found != state.history.end()) {
        for (auto it = found->second.rbegin(); it != found->second.rend(); ++it)
            newest_first.push_back(&it->second);
    }
    std::int64_t start = 0;
    if (from != 0) {
        while (start < std::int64_t(newest_first.size()) && *integer(newest_first[std::size_t(start)]->find("id")) > from)
            ++start;
    }
    start = std::max<std::int64_t>(0, start + offset);
    if (from == 0)
        limit = 1;
    json::Value messages = json::Value::array();
    for (auto i = start; i < std::int64_t(newest_first.size()) && i < start + limit; ++i)
        messages.push(*newest_first[std::size_t(i)]);
    json::Value answer = json::Value::object();
    answer.add("@type", "messages").add("total_count", std::int64_t(messages.as_array().size())).add("messages", std::move(messages));
    return answer;
}

}

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id()
{
    auto& state = fake();
    std::lock_guard lock(state.mutex);
    int client = ++state.last_client;
    auto& rules = state.rules[client];
    if (auto inbox = env("FAKE_TDJSON_INBOX"); inbox != state.history_inbox) {
        state.history.clear();
        state.history_inbox = inbox;
    }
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
            if (const auto* answer = entry.find("then_answer"); answer && answer->is_bool())
                rule.then_answer = answer->as_bool();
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
    auto parsed = json::parse(text);
    // Logged under the lock: a test that sees the request can rely on its answer being computed
    // before anything it delivers afterwards.
    std::lock_guard lock(state.mutex);
    log_line(std::to_string(client_id) + "\t" + text);
    if (!parsed || !parsed->is_object())
        return;
    const json::Value* extra = parsed->find("@extra");
    json::Value no_extra;
    if (!extra)
        extra = &no_extra;

    const Rule* handed_on = nullptr;
    for (auto& rule : state.rules[client_id]) {
        if (rule.used || !contains_members(*parsed, rule.on))
            continue;
        if (rule.once)
            rule.used = true;
        deliver_all(state, client_id, rule.updates);
        if (rule.then_answer) {
            handed_on = &rule;
            break;
        }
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
    } else if (type_text == "getChatHistory") {
        const auto& authorization = state.authorization[client_id];
        if (authorization == "authorizationStateClosing" || authorization == "authorizationStateClosed")
            deliver(state, client_id, error_object("Request aborted", 500), extra);
        else if (authorization != "authorizationStateReady")
            deliver(state, client_id, error_object("Unauthorized", 401), extra);
        else
            deliver(state, client_id, chat_history(state, *parsed), extra);
    } else {
        deliver(state, client_id, error_object("no scripted reply for " + type_text), extra);
    }
    if (handed_on)
        deliver_all(state, client_id, handed_on->after);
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
