//+------------------------------------------------------------------+
//| Corvalent.mq4: the Tessarine connector for MetaTrader 4.         |
//|                                                                  |
//| Registers with the desktop agent through the one-time credential |
//| that the agent leaves in Files\Mirelock\provisioning.txt, keeps  |
//| its session in Files\Mirelock\session.txt across restarts, then  |
//| polls the agent for trade commands, executes them, reports every |
//| outcome and tells the agent about closed positions and the       |
//| account. It speaks HTTP to 127.0.0.1 through WebRequest, or, when |
//| the terminal refuses that, request and answer files in           |
//| Files\Mirelock\rpc that the agent serves.                        |
//+------------------------------------------------------------------+
#property copyright "Tessarine"
#property version   "0.92"
#property strict

input string AgentBaseUrl = "http://127.0.0.1:17850"; // where the desktop agent listens
input string TransportMode = "AUTO";                  // AUTO, HTTP or FILE

#define CONNECTOR_VERSION "0.9.2-mt4"
#define PROVISIONING_FILE "Mirelock\\provisioning.txt"
#define TERMINAL_ID_FILE "Mirelock\\terminal-id.txt"
#define SESSION_FILE "Mirelock\\session.txt"
#define PENDING_RESULT_FILE "Mirelock\\pending-result.txt"
#define EVENT_QUEUE_FILE "Mirelock\\events.txt"
#define REQUEST_FOLDER "Mirelock\\rpc\\req\\"
#define ANSWER_FOLDER "Mirelock\\rpc\\res\\"
#define ROUTE_REGISTER "/v1/ea/register"
#define ROUTE_HEARTBEAT "/v1/ea/heartbeat"
#define ROUTE_DISCONNECT "/v1/ea/disconnect"
#define ROUTE_NEXT_COMMAND "/v1/ea/commands/next"
#define ROUTE_COMMANDS "/v1/ea/commands/"
#define ROUTE_ACCOUNT_SNAPSHOT "/v1/ea/account-snapshot"
#define ROUTE_POSITION_CLOSED "/v1/ea/position-closed"
#define ROUTE_POSITION_EVENT "/v1/ea/position-event"

// A request whose answer takes longer than this is given up; an answer file that never comes too.
#define HTTP_TIMEOUT_MS 5000
#define FILE_ANSWER_TIMEOUT_MS 8000
// Polled this often whether or not anything is waiting: a signal after a quiet hour is the one
// that matters, and an idle poll costs the agent little.
#define POLL_MILLISECONDS 100
// How often an answer file is looked for; a poll over files then ends well within one interval.
#define FILE_ANSWER_PAUSE_MS 5
#define HEARTBEAT_SECONDS 15
#define SNAPSHOT_SECONDS 60
// Without a session the connector looks for provisioning.txt this often.
#define CREDENTIAL_CHECK_SECONDS 2

// Market orders open now, to notice the ones that close.
int g_open_tickets[];
// Pending orders waiting now, to notice the ones that fill: a filled order keeps its ticket and
// becomes a buy or a sell. Market entries the terminal did not list in time wait here as well.
int g_pending_tickets[];
string g_base_url = "";
string g_session = "";
string g_terminal_id = "";
bool g_use_files = false;
// When the last heartbeat and account snapshot went (GetTickCount). The trade server's time stands
// still while no quote comes, over a weekend, and steps back when the broker changes its clock.
bool g_heartbeat_sent = false;
uint g_heartbeat_sent_at = 0;
bool g_snapshot_sent = false;
uint g_snapshot_sent_at = 0;
// A missing or stale provisioning file is reported once, not at every timer tick.
bool g_told_unprovisioned = false;
// When provisioning.txt was last looked for (GetTickCount), while there is no session.
bool g_credential_checked = false;
uint g_credential_checked_at = 0;
// A result whose answer was lost is sent again, with the same command id, before anything else. It
// is kept in PENDING_RESULT_FILE as well, from before the command is acknowledged until the agent
// holds it, so a terminal that closes or crashes meanwhile neither loses a fill nor executes the
// command a second time at its next start.
string g_pending_result_id = "";
string g_pending_result_body = "";
// Position reports the agent has not taken yet, oldest first, each "<route>\t<request body>"; kept in
// EVENT_QUEUE_FILE as well, one a line, so a close seen while the agent was away reaches it later.
string g_queued_events[];
#define MAX_QUEUED_EVENTS 1000
// The connector attached to several charts of one terminal works on one of them only: two would
// execute the same command twice and overwrite each other's files. The chart that works holds
// CONNECTOR_CLAIM, a temporary variable of the terminal, and writes a new value to it (its mark
// and a renewal count) at every tick, before every request and between trade requests; the others
// stand by and take over once it is released, or once its value has not changed for
// CLAIM_SILENT_SECONDS. A connector
// unloaded by a critical runtime error never runs OnDeinit: without that rule its claim would hold,
// and the terminal copy nothing, until the terminal restarts. The variable ends with the terminal.
#define CONNECTOR_CLAIM "Tessarine.Connector"
// Longer than the working chart goes without renewing: one request, or one trade request.
#define CLAIM_SILENT_SECONDS 30
// The working chart renews at most this often between ticks.
#define CLAIM_RENEW_MS 1000
// The value is the mark times CLAIM_RENEWALS plus the count: below 2^53, so a double holds it exactly.
#define CLAIM_RENEWALS 1048576
double g_claim_mark = 0;
uint g_claim_count = 0;
// What this chart last wrote while it holds the claim, else 0; and when (GetTickCount).
double g_claim_value = 0;
uint g_claim_renewed_at = 0;
// What a chart standing by last saw in the claim, and since when (GetTickCount).
double g_claim_seen = 0;
uint g_claim_seen_at = 0;
bool g_working = false;
bool g_told_standby = false;

//+------------------------------------------------------------------+
//| Small text helpers                                               |
//+------------------------------------------------------------------+
string JsonEscape(const string text)
{
   string out = "";
   int n = StringLen(text);
   for(int i = 0; i < n; i++)
     {
      ushort c = StringGetCharacter(text, i);
      if(c == '"')
         out += "\\\"";
      else if(c == '\\')
         out += "\\\\";
      else if(c == '\n')
         out += "\\n";
      else if(c == '\r')
         out += "\\r";
      else if(c == '\t')
         out += "\\t";
      else if(c < 32)
         out += StringFormat("\\u%04x", c);
      else
         out += ShortToString(c);
     }
   return out;
}

string Quoted(const string text) { return "\"" + JsonEscape(text) + "\""; }

// The position just after the value of "key" in a flat scan of the JSON text, or -1. Keys are
// matched with their quotes and colon, which is enough for the agent's own compact records.
int JsonValueStart(const string json, const string key)
{
   string needle = "\"" + key + "\":";
   int at = StringFind(json, needle);
   if(at < 0)
      return -1;
   at += StringLen(needle);
   while(at < StringLen(json) && StringGetCharacter(json, at) == ' ')
      at++;
   return at;
}

// The end (exclusive) of the JSON value starting at `at`: strings, objects, arrays and scalars.
int JsonValueEnd(const string json, int at)
{
   int n = StringLen(json);
   ushort first = StringGetCharacter(json, at);
   if(first == '"')
     {
      for(int i = at + 1; i < n; i++)
        {
         ushort c = StringGetCharacter(json, i);
         if(c == '\\')
            i++;
         else if(c == '"')
            return i + 1;
        }
      return n;
     }
   if(first == '{' || first == '[')
     {
      int depth = 0;
      bool in_string = false;
      for(int i = at; i < n; i++)
        {
         ushort c = StringGetCharacter(json, i);
         if(in_string)
           {
            if(c == '\\')
               i++;
            else if(c == '"')
               in_string = false;
            continue;
           }
         if(c == '"')
            in_string = true;
         else if(c == '{' || c == '[')
            depth++;
         else if(c == '}' || c == ']')
           {
            depth--;
            if(depth == 0)
               return i + 1;
           }
        }
      return n;
     }
   int i = at;
   while(i < n)
     {
      ushort c = StringGetCharacter(json, i);
      if(c == ',' || c == '}' || c == ']' || c == ' ')
         break;
      i++;
     }
   return i;
}

string JsonRaw(const string json, const string key)
{
   int at = JsonValueStart(json, key);
   if(at < 0)
      return "";
   return StringSubstr(json, at, JsonValueEnd(json, at) - at);
}

bool JsonHas(const string json, const string key)
{
   string raw = JsonRaw(json, key);
   return raw != "" && raw != "null";
}

string JsonString(const string json, const string key)
{
   string raw = JsonRaw(json, key);
   if(StringLen(raw) < 2 || StringGetCharacter(raw, 0) != '"')
      return "";
   string out = "";
   int n = StringLen(raw) - 1;
   for(int i = 1; i < n; i++)
     {
      ushort c = StringGetCharacter(raw, i);
      if(c == '\\' && i + 1 < n)
        {
         i++;
         ushort e = StringGetCharacter(raw, i);
         if(e == 'n')
            out += "\n";
         else if(e == 't')
            out += "\t";
         else if(e == 'r')
            out += "\r";
         else if(e == 'u' && i + 4 < n)
           {
            out += ShortToString((ushort)StringToInteger("0x" + StringSubstr(raw, i + 1, 4)));
            i += 4;
           }
         else
            out += ShortToString(e);
        }
      else
         out += ShortToString(c);
     }
   return out;
}

double JsonNumber(const string json, const string key) { return StringToDouble(JsonRaw(json, key)); }
long JsonInteger(const string json, const string key) { return StringToInteger(JsonRaw(json, key)); }

// Seconds since 1970 of an RFC 3339 UTC text such as 2026-03-01T10:20:30.125Z or ...+00:00.
datetime ParseUtc(const string text)
{
   if(StringLen(text) < 19)
      return 0;
   string plain = StringSubstr(text, 0, 10) + " " + StringSubstr(text, 11, 8);
   StringReplace(plain, "-", ".");
   return StringToTime(plain);
}

string NewUuid()
{
   string hex = "0123456789abcdef";
   string out = "";
   for(int i = 0; i < 32; i++)
     {
      int v = MathRand() % 16;
      if(i == 12)
         v = 4;
      if(i == 16)
         v = 8 + (v % 4);
      out += StringSubstr(hex, v, 1);
      if(i == 7 || i == 11 || i == 15 || i == 19)
         out += "-";
     }
   return out;
}

string Trimmed(string text)
{
   StringTrimLeft(text);
   StringTrimRight(text);
   return text;
}

//+------------------------------------------------------------------+
//| Files under MQL4\Files, read and written byte for byte as UTF-8  |
//+------------------------------------------------------------------+
bool ReadWholeFile(const string name, string &text)
{
   int handle = FileOpen(name, FILE_READ | FILE_BIN | FILE_SHARE_READ);
   if(handle == INVALID_HANDLE)
      return false;
   uchar bytes[];
   int size = (int)FileSize(handle);
   if(size > 0)
      FileReadArray(handle, bytes, 0, size);
   FileClose(handle);
   text = size > 0 ? CharArrayToString(bytes, 0, size, CP_UTF8) : "";
   return true;
}

bool WriteWholeFile(const string name, const string text)
{
   int handle = FileOpen(name, FILE_WRITE | FILE_BIN);
   if(handle == INVALID_HANDLE)
      return false;
   uchar bytes[];
   int size = StringToCharArray(text, bytes, 0, WHOLE_ARRAY, CP_UTF8) - 1; // without the closing NUL
   if(size > 0)
      FileWriteArray(handle, bytes, 0, size);
   FileClose(handle);
   return true;
}

// The terminal's id survives re-installation of the connector: the agent keys the terminal by it.
string TerminalId()
{
   string stored = "";
   if(ReadWholeFile(TERMINAL_ID_FILE, stored) && StringLen(Trimmed(stored)) == 36)
      return Trimmed(stored);
   string id = NewUuid();
   WriteWholeFile(TERMINAL_ID_FILE, id);
   return id;
}

//+------------------------------------------------------------------+
//| The session, kept across terminal restarts                       |
//+------------------------------------------------------------------+
// The session token and the address it belongs to live in the connector's own Files folder, so a
// restarted terminal goes on with its session instead of needing a new credential.
void KeepSession()
{
   WriteWholeFile(SESSION_FILE, g_session + "\n" + g_base_url + "\n");
}

bool RestoreSession()
{
   string text = "";
   if(!ReadWholeFile(SESSION_FILE, text))
      return false;
   string lines[];
   if(StringSplit(text, '\n', lines) < 2 || Trimmed(lines[0]) == "")
      return false;
   g_session = Trimmed(lines[0]);
   if(Trimmed(lines[1]) != "")
      g_base_url = Trimmed(lines[1]);
   return true;
}

// The agent refused the session (401), so it is of no further use; the agent issues a new
// credential by itself, which Reconnect picks up.
void ForgetSession()
{
   g_session = "";
   FileDelete(SESSION_FILE);
   g_credential_checked = false;
}

// A connector taken off its chart or moved to another account ends its session; one whose
// terminal closes or reloads it keeps the session for its next start.
bool EndsSession(const int reason)
{
   return reason == REASON_REMOVE || reason == REASON_CHARTCLOSE || reason == REASON_ACCOUNT;
}

//+------------------------------------------------------------------+
//| The terminal's claim                                             |
//+------------------------------------------------------------------+
double NextClaimValue()
{
   g_claim_count = (g_claim_count + 1) % CLAIM_RENEWALS;
   return g_claim_mark * CLAIM_RENEWALS + g_claim_count;
}

// Writes a new value over the one this chart wrote last; fails, and lets the claim go, when another
// chart took it meanwhile.
bool RenewClaim()
{
   double value = NextClaimValue();
   if(GlobalVariableSetOnCondition(CONNECTOR_CLAIM, value, g_claim_value))
     {
      g_claim_value = value;
      g_claim_renewed_at = GetTickCount();
      return true;
     }
   g_claim_value = 0;
   return false;
}

// Answers whether this chart still holds the claim, renewing it when CLAIM_RENEW_MS have passed.
bool KeepClaim()
{
   if(g_claim_value == 0)
      return false;
   if(GetTickCount() - g_claim_renewed_at < CLAIM_RENEW_MS)
      return true;
   return RenewClaim();
}

// Answers whether this chart holds the terminal's claim, renewing it, or taking it when it is free
// or has been silent for CLAIM_SILENT_SECONDS. Every change is set on condition, atomic across the
// terminal's programs, so two charts never both hold it.
bool ClaimTerminal()
{
   if(!GlobalVariableCheck(CONNECTOR_CLAIM))
      GlobalVariableTemp(CONNECTOR_CLAIM);
   if(g_claim_value != 0)
      return RenewClaim();
   double seen = GlobalVariableGet(CONNECTOR_CLAIM);
   if(seen != g_claim_seen)
     {
      g_claim_seen = seen;
      g_claim_seen_at = GetTickCount();
     }
   if(seen != 0 && GetTickCount() - g_claim_seen_at < CLAIM_SILENT_SECONDS * 1000)
      return false;
   double value = NextClaimValue();
   if(!GlobalVariableSetOnCondition(CONNECTOR_CLAIM, value, seen))
      return false;
   g_claim_value = value;
   g_claim_renewed_at = GetTickCount();
   if(seen != 0)
      Print("Tessarine: the chart that ran the connector stopped without handing it over");
   return true;
}

// A connector standing by on another chart takes over at its next tick.
void ReleaseClaim()
{
   if(g_claim_value != 0)
      GlobalVariableSetOnCondition(CONNECTOR_CLAIM, 0, g_claim_value);
   g_claim_value = 0;
}

//+------------------------------------------------------------------+
//| Transport: WebRequest, or request and answer files               |
//+------------------------------------------------------------------+
// Sends one request; answers the HTTP status (0 when nothing came back) and the body.
int SendOverHttp(const string method, const string route, const string token, const string body, string &answer)
{
   string headers = "Content-Type: application/json\r\n";
   if(token != "")
      headers += "Authorization: Bearer " + token + "\r\n";
   char data[];
   char result[];
   string result_headers = "";
   // The body goes without the closing NUL that the conversion adds.
   if(method == "POST" && body != "")
      ArrayResize(data, StringToCharArray(body, data, 0, WHOLE_ARRAY, CP_UTF8) - 1);
   ResetLastError();
   int status = WebRequest(method, g_base_url + route, headers, HTTP_TIMEOUT_MS, data, result, result_headers);
   if(status == -1)
     {
      // 4014: the address is not allowed for WebRequest in this terminal.
      if(GetLastError() == 4014 && TransportMode == "AUTO")
        {
         Print("Tessarine: WebRequest is not allowed for ", g_base_url, "; using the file transport");
         g_use_files = true;
        }
      return 0;
     }
   answer = CharArrayToString(result, 0, WHOLE_ARRAY, CP_UTF8);
   return status;
}

// The file transport: "<id>.tmp" is written whole and renamed to "<id>.req", so the agent never
// reads half a request; its answer "<id>.res" holds the status, a line feed and the body.
int SendOverFiles(const string method, const string route, const string token, const string body, string &answer)
{
   string id = NewUuid();
   string temporary = REQUEST_FOLDER + id + ".tmp";
   if(!WriteWholeFile(temporary, method + "\n" + route + "\n" + token + "\n" + body))
      return 0;
   if(!FileMove(temporary, 0, REQUEST_FOLDER + id + ".req", FILE_REWRITE))
     {
      FileDelete(temporary);
      return 0;
     }
   string answer_file = ANSWER_FOLDER + id + ".res";
   uint started = GetTickCount();
   while(GetTickCount() - started < FILE_ANSWER_TIMEOUT_MS && !IsStopped())
     {
      if(FileIsExist(answer_file))
        {
         string content = "";
         if(!ReadWholeFile(answer_file, content))
            return 0;
         FileDelete(answer_file);
         int line_end = StringFind(content, "\n");
         if(line_end < 0)
            return 0;
         answer = StringSubstr(content, line_end + 1);
         return (int)StringToInteger(StringSubstr(content, 0, line_end));
        }
      KeepClaim();
      Sleep(FILE_ANSWER_PAUSE_MS);
     }
   return 0;
}

int Send(const string method, const string route, const string token, const string body, string &answer)
{
   answer = "";
   // A chart whose claim went to another says nothing more to the agent; its next tick stops it.
   if(!KeepClaim())
      return 0;
   if(TransportMode == "FILE" || g_use_files)
      return SendOverFiles(method, route, token, body, answer);
   int status = SendOverHttp(method, route, token, body, answer);
   if(status == 0 && g_use_files)
      return SendOverFiles(method, route, token, body, answer);
   return status;
}

int Post(const string route, const string body, string &answer) { return Send("POST", route, g_session, body, answer); }

//+------------------------------------------------------------------+
//| Registration                                                     |
//+------------------------------------------------------------------+
// A MetaTrader 4 account keeps every position apart, like a hedging account.
string MarginModeText() { return "hedging"; }

string AccountModeText()
{
   ENUM_ACCOUNT_TRADE_MODE mode = (ENUM_ACCOUNT_TRADE_MODE)AccountInfoInteger(ACCOUNT_TRADE_MODE);
   if(mode == ACCOUNT_TRADE_MODE_DEMO)
      return "DEMO";
   if(mode == ACCOUNT_TRADE_MODE_CONTEST)
      return "CONTEST";
   return "REAL";
}

// Reads provisioning.txt (credential, installation id, agent address, expiry) and registers with
// the credential before it expires. The file is deleted once the agent accepted it.
bool Register()
{
   string text = "";
   if(!ReadWholeFile(PROVISIONING_FILE, text))
     {
      if(!g_told_unprovisioned)
         Print("Tessarine: ", PROVISIONING_FILE, " is missing; waiting for the desktop agent to issue a credential");
      g_told_unprovisioned = true;
      return false;
     }
   string lines[];
   if(StringSplit(text, '\n', lines) < 4)
     {
      Print("Tessarine: ", PROVISIONING_FILE, " is incomplete");
      return false;
     }
   string credential = Trimmed(lines[0]);
   string installation_id = Trimmed(lines[1]);
   string address = Trimmed(lines[2]);
   datetime expires_at = ParseUtc(Trimmed(lines[3]));
   if(expires_at <= TimeGMT())
     {
      if(!g_told_unprovisioned)
         Print("Tessarine: the provisioning credential has expired; waiting for the desktop agent to issue a new one");
      g_told_unprovisioned = true;
      return false;
     }
   if(address != "")
      g_base_url = address;

   string display_name = TerminalInfoString(TERMINAL_NAME) + " " + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN));
   string body = "{\"commandId\":" + Quoted(NewUuid())
                 + ",\"terminalId\":" + Quoted(g_terminal_id)
                 + ",\"displayName\":" + Quoted(StringSubstr(display_name, 0, 120))
                 + ",\"accountLogin\":" + Quoted(IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)))
                 + ",\"broker\":" + Quoted(StringSubstr(AccountInfoString(ACCOUNT_COMPANY), 0, 120))
                 + ",\"installationId\":" + Quoted(installation_id)
                 + ",\"eaVersion\":" + Quoted(CONNECTOR_VERSION)
                 + ",\"accountMode\":" + Quoted(AccountModeText())
                 + ",\"marginMode\":" + Quoted(MarginModeText()) + "}";
   string answer = "";
   int status = Send("POST", ROUTE_REGISTER, credential, body, answer);
   if(status != 200)
     {
      Print("Tessarine: registration failed (", status, "): ", answer);
      return false;
     }
   g_session = JsonString(answer, "sessionToken");
   if(g_session == "")
      return false;
   KeepSession();
   FileDelete(PROVISIONING_FILE);
   g_told_unprovisioned = false;
   Print("Tessarine: connected to the desktop agent");
   return true;
}

// Without a session, provisioning.txt is looked for every CREDENTIAL_CHECK_SECONDS, however often
// the timer fires.
bool Reconnect()
{
   if(g_credential_checked && GetTickCount() - g_credential_checked_at < CREDENTIAL_CHECK_SECONDS * 1000)
      return false;
   g_credential_checked = true;
   g_credential_checked_at = GetTickCount();
   return Register();
}

//+------------------------------------------------------------------+
//| Results and reports                                              |
//+------------------------------------------------------------------+
string Failed(const string category, const string reason)
{
   return "{\"status\":\"FAILED\",\"errorCategory\":\"" + category + "\",\"retryPermitted\":false,\"reason\":" + Quoted(reason) + "}";
}

string Cancelled(const string reason) { return "{\"status\":\"CANCELLED\",\"reason\":" + Quoted(reason) + "}"; }

// What a command that was in the connector's hands when it stopped is reported as: it may or may
// not have been executed, so the trader is asked to look.
string StoppedWhileExecuting()
{
   return "{\"status\":\"UNKNOWN_RECONCILIATION_REQUIRED\",\"errorCategory\":\"UNKNOWN\",\"retryPermitted\":false,\"reason\":"
          + Quoted("the connector stopped before it could report this command; check the terminal") + "}";
}

string ResultBody(const string command_id, const string result)
{
   return "{\"commandId\":" + Quoted(command_id) + ",\"result\":" + result + "}";
}

// The file holds the command id, a line feed and the request body.
void KeepPendingResult(const string command_id, const string result)
{
   g_pending_result_id = command_id;
   g_pending_result_body = ResultBody(command_id, result);
   WriteWholeFile(PENDING_RESULT_FILE, g_pending_result_id + "\n" + g_pending_result_body);
}

void RestorePendingResult()
{
   string text = "";
   if(!ReadWholeFile(PENDING_RESULT_FILE, text))
      return;
   int line_end = StringFind(text, "\n");
   if(line_end <= 0 || line_end + 1 >= StringLen(text))
      return;
   g_pending_result_id = Trimmed(StringSubstr(text, 0, line_end));
   g_pending_result_body = StringSubstr(text, line_end + 1);
}

void ClearPendingResult()
{
   g_pending_result_id = "";
   g_pending_result_body = "";
   FileDelete(PENDING_RESULT_FILE);
}

bool FlushPendingResult()
{
   if(g_pending_result_id == "")
      return true;
   string answer = "";
   int status = Post(ROUTE_COMMANDS + g_pending_result_id + "/result", g_pending_result_body, answer);
   // 409 means the agent already holds a result for the command: nothing more to send.
   if(status == 200 || status == 409 || status == 404)
     {
      ClearPendingResult();
      return true;
     }
   if(status == 400)
     {
      // The agent cannot take the result kept (a file cut short when the terminal stopped): the
      // trader is asked to check the command instead; if even that is refused, it goes.
      if(g_pending_result_body == ResultBody(g_pending_result_id, StoppedWhileExecuting()))
        {
         ClearPendingResult();
         return true;
        }
      KeepPendingResult(g_pending_result_id, StoppedWhileExecuting());
      return false;
     }
   if(status == 401)
      ForgetSession();
   return false;
}

// Answers true once the agent holds the result; a lost answer leaves it pending for the next tick.
bool ReportResult(const string command_id, const string result)
{
   KeepPendingResult(command_id, result);
   return FlushPendingResult();
}

void ReportEvent(const string route, const string payload)
{
   string answer = "";
   Post(route, "{\"commandId\":" + Quoted(NewUuid()) + ",\"payload\":" + payload + "}", answer);
}

void KeepQueuedEvents()
{
   int n = ArraySize(g_queued_events);
   if(n == 0)
     {
      FileDelete(EVENT_QUEUE_FILE);
      return;
     }
   string text = "";
   for(int i = 0; i < n; i++)
      text += g_queued_events[i] + "\n";
   WriteWholeFile(EVENT_QUEUE_FILE, text);
}

void RestoreQueuedEvents()
{
   ArrayResize(g_queued_events, 0);
   string text = "";
   if(!ReadWholeFile(EVENT_QUEUE_FILE, text))
      return;
   string lines[];
   int n = StringSplit(text, '\n', lines);
   int kept = 0;
   for(int i = 0; i < n; i++)
     {
      if(StringFind(lines[i], "\t") <= 0)
         continue;
      ArrayResize(g_queued_events, kept + 1);
      g_queued_events[kept++] = lines[i];
     }
}

// Sends the queued reports in order; one the agent did not answer stays, with those after it, for
// the next tick. The agent records each commandId once, so a report sent again is never counted twice.
void FlushEvents()
{
   int n = ArraySize(g_queued_events);
   int sent = 0;
   while(sent < n && g_session != "")
     {
      int tab = StringFind(g_queued_events[sent], "\t");
      string answer = "";
      int status = Post(StringSubstr(g_queued_events[sent], 0, tab), StringSubstr(g_queued_events[sent], tab + 1), answer);
      if(status == 0 || status >= 500)
         break;
      if(status == 401)
        {
         ForgetSession();
         break;
        }
      // Taken, or refused for what it holds: sending it again would not change that.
      sent++;
     }
   if(sent == 0)
      return;
   for(int i = sent; i < n; i++)
      g_queued_events[i - sent] = g_queued_events[i];
   ArrayResize(g_queued_events, n - sent);
   KeepQueuedEvents();
}

// A position report, kept until the agent has taken it; the oldest goes when the queue is full.
void QueueEvent(const string route, const string payload)
{
   int n = ArraySize(g_queued_events);
   if(n >= MAX_QUEUED_EVENTS)
     {
      for(int i = 1; i < n; i++)
         g_queued_events[i - 1] = g_queued_events[i];
      n--;
     }
   ArrayResize(g_queued_events, n + 1);
   g_queued_events[n] = route + "\t" + "{\"commandId\":" + Quoted(NewUuid()) + ",\"payload\":" + payload + "}";
   KeepQueuedEvents();
   FlushEvents();
}

void SendAccountSnapshot()
{
   string payload = "{\"account_login\":" + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN))
                    + ",\"balance\":" + DoubleToString(AccountInfoDouble(ACCOUNT_BALANCE), 2)
                    + ",\"currency\":" + Quoted(AccountInfoString(ACCOUNT_CURRENCY))
                    + ",\"equity\":" + DoubleToString(AccountInfoDouble(ACCOUNT_EQUITY), 2)
                    + ",\"free_margin\":" + DoubleToString(AccountInfoDouble(ACCOUNT_MARGIN_FREE), 2)
                    + ",\"margin\":" + DoubleToString(AccountInfoDouble(ACCOUNT_MARGIN), 2)
                    + ",\"open_positions\":" + IntegerToString(OrdersTotal())
                    + ",\"terminal_id\":" + Quoted(g_terminal_id) + "}";
   ReportEvent(ROUTE_ACCOUNT_SNAPSHOT, payload);
   g_snapshot_sent = true;
   g_snapshot_sent_at = GetTickCount();
}

//+------------------------------------------------------------------+
//| Executing commands                                               |
//+------------------------------------------------------------------+
// The order the trade server took, as a member of an outcome that must be checked, so the agent can
// wait for that order's position; nothing when there is no order.
string OrderMember(const int ticket)
{
   if(ticket <= 0)
      return "";
   return ",\"orderTicket\":" + IntegerToString(ticket);
}

string Outcome(const bool done, const string tickets, const double price)
{
   if(done)
      return "{\"status\":\"FILLED\"" + tickets + ",\"price\":" + DoubleToString(price, 8) + "}";
   int code = GetLastError();
   string reason = "MetaTrader " + IntegerToString(code);
   // A request whose fate the terminal cannot tell must be looked at, never sent again blindly.
   if(code == 128 || code == 0)
      return "{\"status\":\"UNKNOWN_RECONCILIATION_REQUIRED\",\"errorCategory\":\"UNKNOWN\",\"retryPermitted\":false,\"reason\":"
             + Quoted(reason) + "}";
   if(code == 4 || code == 6 || code == 135 || code == 136 || code == 137 || code == 138 || code == 146)
      return Failed("RETRYABLE", reason);
   if(code == 132 || code == 133 || code == 134 || code == 4109 || code == 4111)
      return Failed("REQUIRES_USER_ACTION", reason);
   return Failed("NON_RETRYABLE", reason);
}

// A price the trade server takes for `symbol`: on the symbol's tick (its last digit where the broker
// names no tick size), nearest first, and cut to its digits. A signal's level often has a digit more
// than the symbol or lies between ticks (an index moving by 0.25 or 5), and the server refuses such a
// price or stop outright (129, 130). 0, no stop, stays 0; a symbol the terminal cannot describe keeps
// the price as it came, and the trade request names the fault.
// toward: 0 for the nearest tick; above 0 for the tick at or above the price, below 0 for the one at
// or below it, for a level that must not end up on the losing side of where it was meant.
double BrokerPrice(const string symbol, const double price, const int toward = 0)
{
   if(price == 0 || MarketInfo(symbol, MODE_POINT) <= 0)
      return price;
   int digits = (int)MarketInfo(symbol, MODE_DIGITS);
   double tick = MarketInfo(symbol, MODE_TICKSIZE);
   if(tick <= 0)
      tick = MathPow(10.0, -(double)digits);
   // A price already on a tick stays there: the error of the division moves it by no whole tick.
   double ticks = price / tick;
   double whole = MathRound(ticks);
   if(toward > 0)
      whole = MathCeil(ticks - 0.000001);
   else if(toward < 0)
      whole = MathFloor(ticks + 0.000001);
   return NormalizeDouble(whole * tick, digits);
}

int PendingType(const string text)
{
   if(text == "BUY_LIMIT")
      return OP_BUYLIMIT;
   if(text == "SELL_LIMIT")
      return OP_SELLLIMIT;
   if(text == "BUY_STOP")
      return OP_BUYSTOP;
   return OP_SELLSTOP;
}

// The agent sends only the four types above; anything else is refused rather than guessed.
bool KnownPendingType(const string text)
{
   return text == "BUY_LIMIT" || text == "SELL_LIMIT" || text == "BUY_STOP" || text == "SELL_STOP";
}

int Slippage(const string p) { return JsonHas(p, "allowed_slippage_points") ? (int)JsonInteger(p, "allowed_slippage_points") : 20; }

bool SelectOpen(const int ticket) { return OrderSelect(ticket, SELECT_BY_TICKET) && OrderCloseTime() == 0; }

double ClosingPrice()
{
   RefreshRates();
   return OrderType() == OP_BUY ? MarketInfo(OrderSymbol(), MODE_BID) : MarketInfo(OrderSymbol(), MODE_ASK);
}

// Whether an order's comment names `ticket` as the one it remains from ("from #123"), and not a
// longer ticket that starts with the same digits ("from #1234").
bool RemainsFrom(const string comment, const int ticket)
{
   string mark = "from #" + IntegerToString(ticket);
   int at = StringFind(comment, mark);
   if(at < 0)
      return false;
   int after = at + StringLen(mark);
   if(after >= StringLen(comment))
      return true;
   ushort next = StringGetCharacter(comment, after);
   return next < '0' || next > '9';
}

// The order of one pool (open or history) that remains from `ticket`, or 0.
int RemainderOf(const int ticket, const int pool)
{
   int total = pool == MODE_TRADES ? OrdersTotal() : OrdersHistoryTotal();
   for(int i = total - 1; i >= 0; i--)
      if(OrderSelect(i, SELECT_BY_POS, pool) && OrderTicket() != ticket && RemainsFrom(OrderComment(), ticket))
         return OrderTicket();
   return 0;
}

// The open ticket that carries a position now, left selected, or 0 when it is not open.
// MetaTrader 4 answers a partial close with a new ticket for the rest, whose comment names the old
// one; a command the agent sent before it heard of that still names the old ticket, so the chain
// of remainders (closed ones among them, after several partial closes) is followed to the open one.
int OpenTicket(const int ticket)
{
   int current = ticket;
   for(int hops = 0; hops < 64 && current > 0; hops++)
     {
      if(SelectOpen(current))
         return current;
      int next = RemainderOf(current, MODE_TRADES);
      if(next == 0)
         next = RemainderOf(current, MODE_HISTORY);
      current = next;
     }
   return 0;
}

//+------------------------------------------------------------------+
//| The position a filled market entry opened                        |
//+------------------------------------------------------------------+
// The terminal may list the new order a moment after OrderSend returns.
#define POSITION_LOOKUP_MS 5000
#define POSITION_LOOKUP_PAUSE_MS 100

// The ticket of the order that filled the entry, looked up until the terminal lists it, at most
// POSITION_LOOKUP_MS; 0 when it never shows, and the order is then watched as a placed one is, so
// that its position is reported once the terminal lists it. The order stays selected.
int FilledEntryPosition(const int ticket)
{
   if(ticket <= 0)
      return 0;
   uint started = GetTickCount();
   while(true)
     {
      if(OrderSelect(ticket, SELECT_BY_TICKET))
         return ticket;
      if(GetTickCount() - started >= POSITION_LOOKUP_MS)
        {
         AddTicket(g_pending_tickets, ticket);
         return 0;
        }
      KeepClaim();
      Sleep(POSITION_LOOKUP_PAUSE_MS);
     }
   return 0;
}

// A fill whose position cannot be named is never reported as FILLED: management could not act on
// it later, so the trader is asked to look instead.
string EntryOutcome(const int ticket)
{
   if(ticket <= 0)
      return Outcome(false, "", 0.0);
   int position = FilledEntryPosition(ticket);
   if(position == 0)
      return "{\"status\":\"UNKNOWN_RECONCILIATION_REQUIRED\",\"errorCategory\":\"REQUIRES_USER_ACTION\",\"retryPermitted\":false,"
             + "\"reason\":" + Quoted("MetaTrader filled order " + IntegerToString(ticket)
                                    + " but it could not be found; check the orders in the terminal")
             + OrderMember(ticket) + "}";
   return Outcome(true, ",\"positionTicket\":" + IntegerToString(position), OrderOpenPrice());
}

string OpenPosition(const string p)
{
   string symbol = JsonString(p, "symbol");
   bool buy = JsonString(p, "side") == "BUY";
   RefreshRates();
   double price = buy ? MarketInfo(symbol, MODE_ASK) : MarketInfo(symbol, MODE_BID);
   ResetLastError();
   int ticket = OrderSend(symbol, buy ? OP_BUY : OP_SELL, JsonNumber(p, "volume"), price, Slippage(p),
                          BrokerPrice(symbol, JsonNumber(p, "stop_loss")), BrokerPrice(symbol, JsonNumber(p, "take_profit")),
                          JsonString(p, "comment"), (int)JsonInteger(p, "magic_number"), 0, clrNONE);
   return EntryOutcome(ticket);
}

string PlacePendingOrder(const string p)
{
   if(!KnownPendingType(JsonString(p, "order_type")))
      return Failed("NON_RETRYABLE", "unknown pending order type " + Quoted(JsonString(p, "order_type")));
   // The command gives the expiry in UTC; the terminal takes its trade server's time.
   datetime expiration = (datetime)JsonInteger(p, "expiration_unix");
   if(expiration > 0)
      expiration += TimeCurrent() - TimeGMT();
   string symbol = JsonString(p, "symbol");
   double price = BrokerPrice(symbol, JsonNumber(p, "price"));
   ResetLastError();
   int ticket = OrderSend(symbol, PendingType(JsonString(p, "order_type")), JsonNumber(p, "volume"), price, Slippage(p),
                          BrokerPrice(symbol, JsonNumber(p, "stop_loss")), BrokerPrice(symbol, JsonNumber(p, "take_profit")),
                          JsonString(p, "comment"), (int)JsonInteger(p, "magic_number"), expiration, clrNONE);
   // Watched from now on, so that an order which fills at once is reported as well.
   if(ticket > 0)
      AddTicket(g_pending_tickets, ticket);
   return Outcome(ticket > 0, ",\"orderTicket\":" + IntegerToString(ticket), price);
}

string ModifyPosition(const string p)
{
   int named = (int)JsonInteger(p, "position_ticket");
   int ticket = OpenTicket(named);
   if(ticket == 0)
      return Failed("NON_RETRYABLE", "position " + IntegerToString(named) + " is not open");
   double sl = JsonHas(p, "stop_loss") ? BrokerPrice(OrderSymbol(), JsonNumber(p, "stop_loss")) : OrderStopLoss();
   double tp = JsonHas(p, "take_profit") ? BrokerPrice(OrderSymbol(), JsonNumber(p, "take_profit")) : OrderTakeProfit();
   ResetLastError();
   return Outcome(OrderModify(ticket, OrderOpenPrice(), sl, tp, 0, clrNONE), "", OrderOpenPrice());
}

string BreakEven(const string p)
{
   int named = (int)JsonInteger(p, "position_ticket");
   int ticket = OpenTicket(named);
   if(ticket == 0)
      return Failed("NON_RETRYABLE", "position " + IntegerToString(named) + " is not open");
   double offset = (double)JsonInteger(p, "offset_points") * MarketInfo(OrderSymbol(), MODE_POINT);
   // Onto the tick on the stop's profit side, never onto the losing side of the open price.
   bool buy = OrderType() == OP_BUY;
   double stop = BrokerPrice(OrderSymbol(), OrderOpenPrice() + (buy ? offset : -offset), buy ? 1 : -1);
   ResetLastError();
   return Outcome(OrderModify(ticket, OrderOpenPrice(), stop, OrderTakeProfit(), 0, clrNONE), "", OrderOpenPrice());
}

string ClosePosition(const string p)
{
   int named = (int)JsonInteger(p, "position_ticket");
   int ticket = OpenTicket(named);
   if(ticket == 0)
      return Failed("NON_RETRYABLE", "position " + IntegerToString(named) + " is not open");
   ResetLastError();
   double price = ClosingPrice();
   return Outcome(OrderClose(ticket, OrderLots(), price, Slippage(p), clrNONE), ",\"positionTicket\":" + IntegerToString(ticket), price);
}

// MetaTrader 4 closes the whole ticket and opens the remainder under a new one, whose comment
// names the old ticket; the agent follows the position through remainingTicket.
string PartialClose(const string p)
{
   int named = (int)JsonInteger(p, "position_ticket");
   int ticket = OpenTicket(named);
   if(ticket == 0)
      return Failed("NON_RETRYABLE", "position " + IntegerToString(named) + " is not open");
   ResetLastError();
   double price = ClosingPrice();
   if(!OrderClose(ticket, JsonNumber(p, "volume"), price, Slippage(p), clrNONE))
      return Outcome(false, "", 0.0);
   string remaining = "";
   for(int i = OrdersTotal() - 1; i >= 0; i--)
      if(OrderSelect(i, SELECT_BY_POS, MODE_TRADES) && RemainsFrom(OrderComment(), ticket))
         remaining = ",\"remainingTicket\":" + IntegerToString(OrderTicket());
   return Outcome(true, ",\"positionTicket\":" + IntegerToString(ticket) + remaining, price);
}

string CancelPendingOrder(const string p)
{
   int ticket = (int)JsonInteger(p, "order_ticket");
   if(!SelectOpen(ticket) || OrderType() <= OP_SELL)
      return Failed("NON_RETRYABLE", "order " + IntegerToString(ticket) + " is not pending");
   ResetLastError();
   return Outcome(OrderDelete(ticket, clrNONE), ",\"orderTicket\":" + IntegerToString(ticket), 0.0);
}

string CloseAll(const string p)
{
   string symbol = JsonString(p, "symbol");
   bool by_magic = JsonHas(p, "magic_number");
   long magic = JsonInteger(p, "magic_number");
   int closed = 0;
   int failed = 0;
   string reason = "";
   for(int i = OrdersTotal() - 1; i >= 0; i--)
     {
      if(!OrderSelect(i, SELECT_BY_POS, MODE_TRADES) || OrderType() > OP_SELL)
         continue;
      if(symbol != "" && OrderSymbol() != symbol)
         continue;
      if(by_magic && OrderMagicNumber() != magic)
         continue;
      // One trade request after another can outlast the claim's silence: renewed between them, and
      // a chart that lost it meanwhile trades no more.
      if(!KeepClaim())
         break;
      ResetLastError();
      if(OrderClose(OrderTicket(), OrderLots(), ClosingPrice(), Slippage(p), clrNONE))
         closed++;
      else
        {
         failed++;
         reason = "MetaTrader " + IntegerToString(GetLastError());
        }
     }
   if(failed == 0)
      return "{\"status\":\"FILLED\",\"closedPositions\":" + IntegerToString(closed) + "}";
   if(closed > 0)
      return "{\"status\":\"PARTIALLY_FILLED\",\"closedPositions\":" + IntegerToString(closed) + ",\"reason\":" + Quoted(reason) + "}";
   return Failed("NON_RETRYABLE", reason);
}

// Every command that arrives ends with a result, also one that is not executed, so no command
// holds the terminal's queue.
string Execute(const string command)
{
   string action = JsonString(command, "action");
   string p = JsonRaw(command, "payload");
   datetime expires_at = ParseUtc(JsonString(p, "expires_at"));
   if(expires_at > 0 && expires_at <= TimeGMT())
      return Cancelled("the command expired before the terminal could execute it");
   if(!TerminalInfoInteger(TERMINAL_TRADE_ALLOWED) || !IsTradeAllowed())
      return Failed("REQUIRES_USER_ACTION", "Algo Trading is disabled in the terminal");

   if(action == "OPEN_POSITION")
      return OpenPosition(p);
   if(action == "PLACE_PENDING_ORDER")
      return PlacePendingOrder(p);
   if(action == "MODIFY_POSITION")
      return ModifyPosition(p);
   if(action == "CLOSE_POSITION")
      return ClosePosition(p);
   if(action == "PARTIAL_CLOSE")
      return PartialClose(p);
   if(action == "CANCEL_PENDING_ORDER")
      return CancelPendingOrder(p);
   if(action == "MOVE_STOP_TO_BREAK_EVEN")
      return BreakEven(p);
   if(action == "CLOSE_ALL")
      return CloseAll(p);
   return Failed("NON_RETRYABLE", "this connector does not know the command " + action);
}

void PollOnce()
{
   if(!FlushPendingResult())
      return;
   string answer = "";
   int status = Send("GET", ROUTE_NEXT_COMMAND + "?requestId=" + NewUuid(), g_session, "", answer);
   if(status == 401)
     {
      ForgetSession();
      return;
     }
   if(status != 200 || !JsonHas(answer, "command"))
      return;
   string command = JsonRaw(answer, "command");
   string command_id = JsonString(JsonRaw(command, "payload"), "command_id");
   if(command_id == "")
      return;
   // Kept before anything is done with the command: stopped from here on, the connector reports it
   // for checking at its next start rather than execute it again.
   KeepPendingResult(command_id, StoppedWhileExecuting());
   string ack = "";
   Post(ROUTE_COMMANDS + command_id + "/ack", "{\"commandId\":" + Quoted(command_id) + "}", ack);
   ReportResult(command_id, Execute(command));
}

//+------------------------------------------------------------------+
//| One working chart per terminal                                   |
//+------------------------------------------------------------------+
// The connector's files are read only by the chart that works for the terminal.
void StartWorking()
{
   g_working = true;
   g_terminal_id = TerminalId();
   RestorePendingResult();
   RestoreQueuedEvents();
   if(!RestoreSession())
      Reconnect();
}

// Answers whether this chart works as the terminal's connector. One that stands by says so on its
// chart and in the journal, once, and starts working when the claim comes free or falls silent.
bool Working()
{
   if(ClaimTerminal())
     {
      if(!g_working)
        {
         if(g_told_standby)
           {
            Comment("");
            Print("Tessarine: the other chart no longer runs the connector; this chart runs it now");
            g_told_standby = false;
           }
         StartWorking();
        }
      return true;
     }
   if(g_working)
     {
      // The claim went to another chart (this one went without renewing it too long, or its variable
      // was deleted by hand): this one stops, leaving the files to it.
      g_working = false;
      g_session = "";
      g_pending_result_id = "";
      g_pending_result_body = "";
      ArrayResize(g_queued_events, 0);
     }
   if(!g_told_standby)
     {
      string text = "Tessarine: another chart of this terminal already runs the connector; this chart stays idle";
      Comment(text);
      Print(text);
      g_told_standby = true;
     }
   return false;
}

//+------------------------------------------------------------------+
//| Terminal events                                                  |
//+------------------------------------------------------------------+
int OnInit()
{
   // The chart is part of the seed: charts started in the same instant must not draw the same ids.
   MathSrand((uint)(GetTickCount() ^ (uint)TimeLocal() ^ (uint)AccountInfoInteger(ACCOUNT_LOGIN) ^ (uint)ChartID()));
   g_base_url = AgentBaseUrl;
   g_use_files = TransportMode == "FILE";
   // The chart's id, cut so that the claim's value stays exact in a double; 0 stands for a free claim.
   g_claim_mark = (double)((ulong)ChartID() % 4294967296) + 1;
   ArrayResize(g_open_tickets, 0);
   ArrayResize(g_pending_tickets, 0);
   EventSetMillisecondTimer(POLL_MILLISECONDS);
   Working();
   return INIT_SUCCEEDED;
}

void OnDeinit(const int reason)
{
   EventKillTimer();
   Comment("");
   if(!g_working)
      return;
   if(g_session != "" && EndsSession(reason))
     {
      string answer = "";
      Post(ROUTE_DISCONNECT, "{\"commandId\":" + Quoted(NewUuid()) + "}", answer);
      ForgetSession();
     }
   ReleaseClaim();
}

void OnTimer()
{
   if(!Working())
      return;
   if(g_session == "" && !Reconnect())
      return;
   PollOnce();
   if(g_session == "")
      return;
   if(!g_heartbeat_sent || GetTickCount() - g_heartbeat_sent_at >= HEARTBEAT_SECONDS * 1000)
     {
      string answer = "";
      if(Post(ROUTE_HEARTBEAT, "{\"commandId\":" + Quoted(NewUuid()) + "}", answer) == 401)
         ForgetSession();
      g_heartbeat_sent = true;
      g_heartbeat_sent_at = GetTickCount();
     }
   if(!g_snapshot_sent || GetTickCount() - g_snapshot_sent_at >= SNAPSHOT_SECONDS * 1000)
      SendAccountSnapshot();
   WatchFilledOrders();
   WatchClosedPositions();
   FlushEvents();
}

void AddTicket(int &tickets[], const int ticket)
{
   int n = ArraySize(tickets);
   for(int i = 0; i < n; i++)
      if(tickets[i] == ticket)
         return;
   ArrayResize(tickets, n + 1);
   tickets[n] = ticket;
}

bool HasTicket(const int &tickets[], const int ticket)
{
   for(int i = 0; i < ArraySize(tickets); i++)
      if(tickets[i] == ticket)
         return true;
   return false;
}

// The report of the selected order's closed position.
string ClosedPayload()
{
   return "{\"close_price\":" + DoubleToString(OrderClosePrice(), 8)
          + ",\"position_ticket\":" + IntegerToString(OrderTicket())
          + ",\"profit\":" + DoubleToString(OrderProfit(), 2)
          + ",\"symbol\":" + Quoted(OrderSymbol())
          + ",\"volume\":" + DoubleToString(OrderLots(), 2) + "}";
}

// A pending order that filled since the last tick is reported as the position it opened, under its
// own ticket, and so is a market entry once the terminal lists it; one whose position closed
// meanwhile, never seen open by WatchClosedPositions, is reported closed as well. Cancelled and
// expired orders keep their pending type.
void WatchFilledOrders()
{
   int now_pending[];
   for(int i = 0; i < OrdersTotal(); i++)
      if(OrderSelect(i, SELECT_BY_POS, MODE_TRADES) && OrderType() > OP_SELL)
         AddTicket(now_pending, OrderTicket());
   for(int j = 0; j < ArraySize(g_pending_tickets); j++)
     {
      if(HasTicket(now_pending, g_pending_tickets[j]))
         continue;
      // Not listed at all yet (an entry that filled while the terminal was slow to show it): watched on.
      if(!OrderSelect(g_pending_tickets[j], SELECT_BY_TICKET))
        {
         AddTicket(now_pending, g_pending_tickets[j]);
         continue;
        }
      if(OrderType() > OP_SELL)
        {
         // Still pending, only missed by the scan above while the terminal changed the list under
         // it: dropped now, its fill would never be reported.
         if(OrderCloseTime() == 0)
            AddTicket(now_pending, OrderTicket());
         continue;
        }
      string payload = "{\"position_ticket\":" + IntegerToString(OrderTicket())
                       + ",\"price\":" + DoubleToString(OrderOpenPrice(), 8)
                       + ",\"symbol\":" + Quoted(OrderSymbol())
                       + ",\"volume\":" + DoubleToString(OrderLots(), 2) + "}";
      QueueEvent(ROUTE_POSITION_EVENT, payload);
      if(OrderSelect(g_pending_tickets[j], SELECT_BY_TICKET) && OrderCloseTime() != 0)
         QueueEvent(ROUTE_POSITION_CLOSED, ClosedPayload());
     }
   ArrayResize(g_pending_tickets, ArraySize(now_pending));
   for(int m = 0; m < ArraySize(now_pending); m++)
      g_pending_tickets[m] = now_pending[m];
}

// MetaTrader 4 has no trade events: open market orders are compared from one timer tick to the next.
void WatchClosedPositions()
{
   int now_open[];
   int count = 0;
   for(int i = 0; i < OrdersTotal(); i++)
      if(OrderSelect(i, SELECT_BY_POS, MODE_TRADES) && OrderType() <= OP_SELL)
        {
         ArrayResize(now_open, count + 1);
         now_open[count++] = OrderTicket();
        }
   for(int j = 0; j < ArraySize(g_open_tickets); j++)
     {
      bool still_open = false;
      for(int k = 0; k < count; k++)
         if(now_open[k] == g_open_tickets[j])
            still_open = true;
      if(still_open || !OrderSelect(g_open_tickets[j], SELECT_BY_TICKET))
         continue;
      // Still open, only missed by the scan above while the terminal changed the list under it: not
      // a close, and still watched.
      if(OrderCloseTime() == 0)
        {
         ArrayResize(now_open, count + 1);
         now_open[count++] = g_open_tickets[j];
         continue;
        }
      QueueEvent(ROUTE_POSITION_CLOSED, ClosedPayload());
     }
   ArrayResize(g_open_tickets, count);
   for(int m = 0; m < count; m++)
      g_open_tickets[m] = now_open[m];
}
