// The Telegram receive thread's work per TDLib object, over a recorded-style mix of 10,000 objects
// of which nine in ten are not messages (users, chat positions, options, read marks, connection
// states) and one in ten is a new or edited message, half of those in followed chats:
//  - TelegramParseUpdate: parse_update on objects already read, objects per second;
//  - TelegramReadAndParseUpdate: reading the JSON text first, as the loop does.
// The target is at least 50,000 objects per second on one core.
#include "sources/telegram/client.hpp"
#include "support/json.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace tessarine;

// Builds each object as JSON text from its index alone, so every run measures the same input. The
// last digit of i picks the kind: i = 37 becomes a unix_time option with the value 1767225637, and
// digit 0 gives the 1,000 messages.
std::vector<std::string> recorded_mix()
{
    std::vector<std::string> mix;
    mix.reserve(10'000);
    for (int i = 0; i < 10'000; ++i) {
        // Ten objects in a row share a chat, and the 20 chats come round every 200 objects: i = 25
        // has offset 2 and so chat -1001000000002.
        long chat = -1001000000000 - ((i / 10) % 20);
        switch (i % 10) {
        case 0:
            // i % 20 is 0 just when the chat's offset is even, and followed() holds the even
            // offsets. New messages therefore land in followed chats and edits in the others: i =
            // 20 is a new message at offset 2, i = 30 an edit at offset 3. The \n in the raw
            // string stays two characters, which JSON reads as a line break.
            mix.push_back(i % 20 == 0
                    ? fmt::format(R"({{"@type":"updateNewMessage","message":{{"@type":"message","id":{},"sender_id":{{"@type":"messageSenderChat","chat_id":{}}},"chat_id":{},"is_outgoing":false,"date":1767225600,"reply_to":{{"@type":"messageReplyToMessage","chat_id":{},"message_id":{}}},"content":{{"@type":"messageText","text":{{"@type":"formattedText","text":"BUY XAUUSD @ 2350\nSL 2340\nTP1 2360\nTP2 2370","entities":[]}}}}}},"@client_id":1}})",
                          i * 1048576, chat, chat, chat, (i - 10) * 1048576)
                    : fmt::format(R"({{"@type":"updateMessageContent","chat_id":{},"message_id":{},"new_content":{{"@type":"messageText","text":{{"@type":"formattedText","text":"SL moved to 2345","entities":[]}}}},"@client_id":1}})",
                          chat, i * 1048576));
            break;
        case 1:
        case 2:
            // The order is written in quotes because TDLib's JSON carries 64-bit integers as
            // strings.
            mix.push_back(fmt::format(R"({{"@type":"updateChatLastMessage","chat_id":{},"last_message":null,"positions":[{{"@type":"chatPosition","list":{{"@type":"chatListMain"}},"order":"{}","is_pinned":false}}],"@client_id":1}})", chat, 7000000000000000000L + i));
            break;
        case 3:
        case 4:
            mix.push_back(fmt::format(R"({{"@type":"updateUserStatus","user_id":{},"status":{{"@type":"userStatusOnline","expires":{}}},"@client_id":1}})", 100000 + i, 1767225600 + i));
            break;
        case 5:
            mix.push_back(fmt::format(R"({{"@type":"updateChatReadInbox","chat_id":{},"last_read_inbox_message_id":{},"unread_count":{},"@client_id":1}})", chat, i * 1048576, i % 7));
            break;
        case 6:
            mix.push_back(fmt::format(R"({{"@type":"updateUser","user":{{"@type":"user","id":{},"first_name":"Trader {}","last_name":"","usernames":{{"@type":"usernames","active_usernames":["trader{}"],"disabled_usernames":[],"editable_username":"trader{}"}},"phone_number":"","status":{{"@type":"userStatusRecently"}},"is_contact":false,"is_verified":false,"type":{{"@type":"userTypeRegular"}},"language_code":"en"}},"@client_id":1}})", 100000 + i, i, i, i));
            break;
        case 7:
            mix.push_back(fmt::format(R"({{"@type":"updateOption","name":"unix_time","value":{{"@type":"optionValueInteger","value":"{}"}},"@client_id":1}})", 1767225600 + i));
            break;
        case 8:
            // This text does not pass through fmt::format, so its braces are single where the
            // others double them.
            mix.push_back(R"({"@type":"updateConnectionState","state":{"@type":"connectionStateReady"},"@client_id":1})");
            break;
        default:
            mix.push_back(fmt::format(R"({{"@type":"updateChatAction","chat_id":{},"message_thread_id":0,"sender_id":{{"@type":"messageSenderUser","user_id":{}}},"action":{{"@type":"chatActionTyping"}},"@client_id":1}})", chat, 100000 + i));
            break;
        }
    }
    return mix;
}

sources::telegram::MonitoredChannels& followed()
{
    // Filled on the first call and shared by both benchmarks afterwards, so a call inside a timed
    // loop costs only the check for empty. It holds the ids as text, for offsets 0, 2, ... 18: ten
    // of the 20 chats in the mix.
    static sources::telegram::MonitoredChannels channels;
    if (channels.ids.empty()) {
        for (int i = 0; i < 20; i += 2)
            channels.ids.insert(std::to_string(-1001000000000 - i));
    }
    return channels;
}

void TelegramParseUpdate(benchmark::State& state)
{
    // Reading the JSON happens before the timed loop, which leaves parse_update alone in the
    // measurement. The results are dereferenced unchecked, so an object added to the mix must be
    // valid JSON.
    std::vector<support::json::Value> objects;
    for (const auto& text : recorded_mix())
        objects.push_back(*support::json::parse(text));
    std::size_t events = 0;
    for (auto _ : state) {
        for (const auto& object : objects) {
            auto event = sources::telegram::parse_update(object, "telegram:default", followed());
            // Adds 1 for an object that gave an event and 0 for one that was passed over.
            events += event.has_value();
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects.size()));
    // Divided by the passes, the count does not depend on how many iterations the library chose,
    // so a change in what parse_update accepts shows up here.
    state.counters["events_per_pass"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void TelegramReadAndParseUpdate(benchmark::State& state)
{
    auto texts = recorded_mix();
    for (auto _ : state) {
        for (const auto& text : texts) {
            // The parsed object lives for one turn of the loop, so building and freeing it are
            // both part of the time.
            auto object = support::json::parse(text);
            auto event = sources::telegram::parse_update(*object, "telegram:default", followed());
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

}

BENCHMARK(TelegramParseUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(TelegramReadAndParseUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
