/*
 * Declares the value records that window commands work on and, in the nested requests namespace,
 * the functions that build them from JSON. A command hands such a function to read_request or
 * read_source_command and gets back either a filled record or a text to answer with, so command
 * code works on typed fields instead of raw JSON. Some record types belong to the routing,
 * provisioning and autosetup headers and are merely named here.
 */
#pragma once

// The request records of the window commands and their readers. Each reader takes the JSON value
// found under "request" and answers the record or the reader's complaint (see app/request.hpp).

#include "app/request.hpp"
#include "connectors/local/autosetup/autosetup.hpp"
#include "connectors/local/provisioning/provisioning.hpp"
#include "routing/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::app {

struct SourceRequest {
    // read_source_command looks up the source through a member of exactly this name, so a record
    // used with it must have a source_type.
    std::string source_type;
};

struct SourceChannelSelectionRequest {
    std::string source_type;
    // The order matters: rows are inserted in this order and read back by rowid. With an empty
    // list the save leaves the account without rows.
    std::vector<std::string> channel_ids;
};

struct SourceChannelManagementRequest {
    std::string source_type;
    std::string channel_id;
    bool manage_enabled = false;
    bool manage_fallback_recent = false;
};

struct DeleteSignalInboxItemRequest {
    std::string message_id;
};

struct ImportHistoryRequest {
    std::int64_t days = 0;
};

struct ClearLocalHistoryRequest {
    // Starts as false, so a record that was never filled in does not ask for unsent data to be
    // dropped.
    bool discard_unsent = false;
};

struct JournalNoteCommandRequest {
    std::string body;
};

struct CompletePairingRequest {
    std::string pairing_code;
    std::string display_name;
};

// The terminal commands' records.

struct DiscoverRequest {
    // An optional keeps a path that was not given apart from one given as empty text.
    std::optional<std::string> custom_path;
    std::optional<std::string> platform;
};

// Absent platform means MetaTrader 5; the commands refuse any text but the two platform names.
using connectors::local::provisioning::TerminalActionRequest;

struct InstallationIdRequest {
    std::string installation_id;
};

using connectors::local::autosetup::AutoConnectRequest;

struct OpenTerminalRequest {
    std::string executable_path;
    std::string data_path;
    bool open_data_folder = false;
};

namespace requests {

// Behaves like std::expected with a text as its error; read_source_command takes the record type
// from its value_type.
template<typename T>
using Read = request::Read<T>;
using support::json::Value;

[[nodiscard]] Read<SourceRequest> read_source_request(const Value&);
[[nodiscard]] Read<SourceChannelSelectionRequest> read_source_channel_selection_request(const Value&);
[[nodiscard]] Read<SourceChannelManagementRequest> read_source_channel_management_request(const Value&);
[[nodiscard]] Read<DeleteSignalInboxItemRequest> read_delete_signal_inbox_item_request(const Value&);
[[nodiscard]] Read<ImportHistoryRequest> read_import_history_request(const Value&);
[[nodiscard]] Read<ClearLocalHistoryRequest> read_clear_local_history_request(const Value&);
[[nodiscard]] Read<JournalNoteCommandRequest> read_journal_note_command_request(const Value&);
[[nodiscard]] Read<CompletePairingRequest> read_complete_pairing_request(const Value&);
[[nodiscard]] Read<routing::RoutingSettingsRequest> read_routing_settings_request(const Value&);
[[nodiscard]] Read<routing::RoutingDestinationRequest> read_routing_destination_request(const Value&);
[[nodiscard]] Read<routing::SymbolMapping> read_symbol_mapping(const Value&);

[[nodiscard]] Read<DiscoverRequest> read_discover_request(const Value&);
[[nodiscard]] Read<TerminalActionRequest> read_terminal_action_request(const Value&);
[[nodiscard]] Read<InstallationIdRequest> read_installation_id_request(const Value&);
[[nodiscard]] Read<AutoConnectRequest> read_auto_connect_request(const Value&);
[[nodiscard]] Read<OpenTerminalRequest> read_open_terminal_request(const Value&);

}

}
