/*
 * Holds the parser's regular expressions and runs them over chat text with PCRE2. The first call
 * of a pattern function takes its row of the table, lets PatternReader make loops possessive,
 * spells out the white space, compiles the result and keeps it for later calls. Matching goes
 * through Pattern::run, which works in one Scratch per thread; the next match on that thread
 * overwrites its offsets, so Pattern::first copies them out at once. Limits on each attempt turn
 * an overly costly text into "no match". Texts must be valid UTF-8, because the check is switched
 * off.
 */
#include "signals/parser/patterns.hpp"

#include "signals/parser/mends.hpp"
#include "support/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessarine::signals::parser::detail {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::signals::parser";

// ---------------------------------------------------------------------------------------------
// Possessive rewrite: a small reader of the pattern syntax the parser uses, enough to know what
// character can come after each loop.

struct FirstSet {
    // Just white space and digits are told apart, since loops over these are the ones that get
    // rewritten. A letter leaves all three flags false, meaning it can collide with neither kind
    // of loop.
    bool space = false;
    bool digit = false;
    bool unknown = false; // anchors, word boundaries and anything the reader cannot judge
    void add(const FirstSet& other)
    {
        space |= other.space;
        digit |= other.digit;
        unknown |= other.unknown;
    }
};

// One part of the pattern's tree. A Group has a single Alternation as child, an Alternation has
// one Sequence per branch, and a Sequence holds atoms and groups in written order. Parent and
// children are indices into m_nodes, which stay right when that vector grows, where pointers would
// not.
struct Node {
    enum class Kind { Atom, Group, Sequence, Alternation };
    Kind kind = Kind::Atom;
    FirstSet set;               // atoms: what their one character can be
    bool zero_width = false;    // atoms: anchors and \b; groups: look-arounds
    bool space_loop = false;    // the atom is \s
    bool digit_loop = false;    // the atom is [0-9]
    // Repeat counts are set for atoms and groups; sequences and alternations keep 1 and 1.
    int min = 1;
    int max = 1;                // -1: unbounded
    bool modified = false;      // already possessive or lazy
    // An offset into the pattern as given, just behind the quantifier: 6 for the loop in
    // "[0-9]+%".
    size_t quantifier_end = 0;  // where a possessive '+' would go
    int parent = -1;
    std::vector<int> children;
};

// PCRE2's \s also takes U+180E, which Unicode no longer counts as a space: "\s" and "\S" are
// read as exactly the White_Space property, in and out of character classes.
std::string with_unicode_spaces(std::string_view pattern)
{
    std::string out;
    out.reserve(pattern.size() + 32);
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '\\' || i + 1 == pattern.size()) {
            out.push_back(pattern[i]);
            continue;
        }
        // A backslash and the character after it are taken together, so in an escaped backslash
        // followed by "s" that letter stays a letter. A lone backslash at the very end is copied
        // as it is.
        char escaped = pattern[++i];
        if (escaped == 's')
            out.append("\\p{White_Space}");
        else if (escaped == 'S')
            out.append("\\P{White_Space}");
        else
            out.append({'\\', escaped});
    }
    return out;
}

// Finds the loops that would gain nothing by giving characters back and marks them possessive, so
// a failing match does not retry every shorter length. In "[0-9]+\s*%" neither what follows the
// digits can be a digit nor what follows the spaces a space, and the result is "[0-9]++\s*+%". It
// holds a view, so the pattern must outlive the reader, and the nodes pile up in m_nodes, so one
// reader serves one rewrite.
class PatternReader {
public:
    explicit PatternReader(std::string_view pattern) : m_pattern(pattern) {}

    std::string rewrite()
    {
        m_pos = 0;
        skip_flags();
        read_alternation(-1);
        std::vector<size_t> inserts;
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            const Node& node = m_nodes[i];
            // Candidates are unbounded loops over a single \s or [0-9]. Bounded ones such as
            // "{1,3}" and those already lazy or possessive stay as written.
            if (node.kind != Node::Kind::Atom || node.max != -1 || node.modified)
                continue;
            if (!node.space_loop && !node.digit_loop)
                continue;
            FirstSet next = follow(static_cast<int>(i), node.space_loop);
            // When the next part could start with what the loop takes, the loop may have to give
            // some back for the pattern to match, and a possessive '+' would lose that match.
            // Unknown counts as such a case.
            if (next.unknown || (node.space_loop && next.space) || (node.digit_loop && next.digit))
                continue;
            inserts.push_back(node.quantifier_end);
        }
        // The offsets refer to the pattern as given and not to the growing output, so it is copied
        // piece by piece from left to right with a '+' between the pieces.
        std::sort(inserts.begin(), inserts.end());
        std::string out;
        out.reserve(m_pattern.size() + inserts.size());
        size_t copied = 0;
        for (size_t at : inserts) {
            out.append(m_pattern.substr(copied, at - copied));
            out.push_back('+');
            copied = at;
        }
        out.append(m_pattern.substr(copied));
        return out;
    }

private:
    // "(?i)" moves the start to 4. "(?:" has no letter after the question mark, so nothing is
    // skipped and read_item takes it as a group. Skipped flags still reach the output, which is
    // copied from offset 0.
    void skip_flags()
    {
        // Whole-pattern flags such as "(?i)" or "(?im)" at the very start.
        if (m_pattern.substr(0, 2) != "(?")
            return;
        size_t i = 2;
        while (i < m_pattern.size() && std::isalpha(static_cast<unsigned char>(m_pattern[i])))
            ++i;
        if (i > 2 && i < m_pattern.size() && m_pattern[i] == ')')
            m_pos = i + 1;
    }

    // Appending may move the vector's storage, so a reference to a node does not survive a call;
    // hold on to the returned index instead.
    int add(Node node, int parent)
    {
        node.parent = parent;
        m_nodes.push_back(std::move(node));
        int id = static_cast<int>(m_nodes.size() - 1);
        if (parent >= 0)
            m_nodes[static_cast<size_t>(parent)].children.push_back(id);
        return id;
    }

    bool at_end() const { return m_pos >= m_pattern.size(); }
    // Needs a character to be left; test at_end first.
    char peek() const { return m_pattern[m_pos]; }

    // Makes an Alternation even when there is no '|', so each group has a child for nullable and
    // first to look at.
    int read_alternation(int parent)
    {
        Node alternation;
        alternation.kind = Node::Kind::Alternation;
        int id = add(alternation, parent);
        read_sequence(id);
        while (!at_end() && peek() == '|') {
            ++m_pos;
            read_sequence(id);
        }
        return id;
    }

    void read_sequence(int parent)
    {
        Node sequence;
        sequence.kind = Node::Kind::Sequence;
        int id = add(sequence, parent);
        // Stops in front of ')' and leaves it to the read_item call that opened the group.
        while (!at_end() && peek() != '|' && peek() != ')')
            read_item(id);
    }

    void read_item(int parent)
    {
        char c = peek();
        int id;
        if (c == '(') {
            ++m_pos;
            Node group;
            group.kind = Node::Kind::Group;
            // The marker after '(' is stepped over, or its '?' and ':' would be read as pattern
            // items. Look-arounds are noted as zero-width, since they take no character.
            if (m_pattern.substr(m_pos, 2) == "?:") {
                m_pos += 2;
            } else if (m_pattern.substr(m_pos, 2) == "?!" || m_pattern.substr(m_pos, 2) == "?=") {
                m_pos += 2;
                group.zero_width = true;
            } else if (m_pattern.substr(m_pos, 3) == "?<!" || m_pattern.substr(m_pos, 3) == "?<=") {
                m_pos += 3;
                group.zero_width = true;
            }
            id = add(group, parent);
            read_alternation(id);
            if (!at_end() && peek() == ')')
                ++m_pos;
        } else {
            Node atom;
            if (c == '[') {
                read_class(atom);
            } else if (c == '\\' && m_pos + 1 < m_pattern.size()) {
                char e = m_pattern[m_pos + 1];
                m_pos += 2;
                // Both flags are needed: `set` tells what the atom can start with, `space_loop`
                // makes it a candidate for rewriting. "\d" and "\w" get just the first, so loops
                // over them are never rewritten.
                if (e == 's') {
                    atom.set.space = true;
                    atom.space_loop = true;
                } else if (e == 'd' || e == 'w') {
                    atom.set.digit = true;
                } else if (e == 'b' || e == 'B') {
                    // Whether a word edge holds depends on what the loop before it took.
                    atom.zero_width = true;
                    atom.set.unknown = true;
                } else if (std::isalnum(static_cast<unsigned char>(e))) {
                    atom.set.unknown = true;
                }
            } else if (c == '^' || c == '$') {
                ++m_pos;
                atom.zero_width = true;
                atom.set.unknown = true;
            } else if (c == '.') {
                ++m_pos;
                atom.set.unknown = true;
            } else {
                ++m_pos;
                atom.set.space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
                atom.set.digit = c >= '0' && c <= '9';
                // A byte from 0x80 up belongs to a longer UTF-8 character, which might be white
                // space, so it is not judged.
                atom.set.unknown = static_cast<unsigned char>(c) >= 0x80;
            }
            id = add(atom, parent);
        }
        // The reference is taken after the last node was added, and read_quantifier adds none, so
        // it stays valid.
        read_quantifier(m_nodes[static_cast<size_t>(id)]);
    }

    void read_class(Node& atom)
    {
        size_t start = m_pos;
        ++m_pos;
        bool negated = false;
        if (!at_end() && peek() == '^') {
            negated = true;
            ++m_pos;
        }
        // `previous` is the last single character, the possible start of a range, or -1 when there
        // is none, as after "\s". `range` remembers that a '-' has been read and the next
        // character closes the range.
        int previous = -1;
        bool range = false;
        bool first = true;
        // A ']' straight after the opening bracket is an ordinary member, which is what `first` is
        // for.
        while (!at_end() && (peek() != ']' || first)) {
            first = false;
            int c;
            if (peek() == '\\' && m_pos + 1 < m_pattern.size()) {
                char e = m_pattern[m_pos + 1];
                m_pos += 2;
                if (e == 's') {
                    atom.set.space = true;
                    previous = -1;
                    continue;
                }
                if (e == 'd' || e == 'w') {
                    atom.set.digit = true;
                    previous = -1;
                    continue;
                }
                if (std::isalnum(static_cast<unsigned char>(e)))
                    atom.set.unknown = true;
                c = static_cast<unsigned char>(e);
            } else if (peek() == '-' && previous >= 0 && m_pos + 1 < m_pattern.size() && m_pattern[m_pos + 1] != ']') {
                range = true;
                ++m_pos;
                continue;
            } else {
                c = static_cast<unsigned char>(peek());
                ++m_pos;
            }
            int low = range ? previous : c;
            range = false;
            // Tests whether low to c overlaps '0' to '9'; a single character is a range of itself.
            // In "[:=@\-]" nothing does, as ':' comes right after '9', and the escaped '-' opens
            // no range. The next test does the same for the blank and for tab to carriage return.
            if (low <= '9' && c >= '0')
                atom.set.digit = true;
            if ((low <= ' ' && c >= ' ') || (low <= '\r' && c >= '\t'))
                atom.set.space = true;
            if (c >= 0x80)
                atom.set.unknown = true;
            previous = c;
        }
        if (!at_end())
            ++m_pos;
        // What a negated class leaves out is not worked out; it is taken to match both spaces and
        // digits, which at worst leaves a loop unrewritten.
        if (negated) {
            atom.set.space = true;
            atom.set.digit = true;
        }
        // Compared as written text, so "[1-9]" or "[0-9.]" is no digit loop, although both can
        // start with a digit.
        atom.digit_loop = m_pattern.substr(start, m_pos - start) == "[0-9]";
    }

    void read_quantifier(Node& node)
    {
        if (at_end())
            return;
        char c = peek();
        if (c == '?') {
            node.min = 0;
            ++m_pos;
        } else if (c == '*') {
            node.min = 0;
            node.max = -1;
            ++m_pos;
        } else if (c == '+') {
            node.max = -1;
            ++m_pos;
        } else if (c == '{') {
            size_t close = m_pattern.find('}', m_pos);
            // Without a closing brace the position stays put, and the '{' is then read as an
            // ordinary character.
            if (close == std::string_view::npos)
                return;
            std::string_view inside = m_pattern.substr(m_pos + 1, close - m_pos - 1);
            size_t comma = inside.find(',');
            // "{2}" gives 2 and 2, "{2,}" gives 2 and unbounded, "{1,3}" gives 1 and 3.
            node.min = std::atoi(std::string(inside.substr(0, comma)).c_str());
            if (comma == std::string_view::npos)
                node.max = node.min;
            else if (comma + 1 == inside.size())
                node.max = -1;
            else
                node.max = std::atoi(std::string(inside.substr(comma + 1)).c_str());
            m_pos = close + 1;
        } else {
            return;
        }
        // Noted before a following '+' or '?' is looked at. That sign makes the loop possessive or
        // lazy and must be consumed here, or it would be read as the next atom.
        node.quantifier_end = m_pos;
        if (!at_end() && (peek() == '+' || peek() == '?')) {
            node.modified = true;
            ++m_pos;
        }
    }

    // Whether the node can match without taking a character, in which case the part after it can
    // also come next. An empty sequence qualifies, since all_of holds for no children.
    bool nullable(int id) const
    {
        const Node& node = m_nodes[static_cast<size_t>(id)];
        switch (node.kind) {
        case Node::Kind::Atom:
            return node.zero_width || node.min == 0;
        case Node::Kind::Group:
            return node.zero_width || node.min == 0 || nullable(node.children.front());
        case Node::Kind::Sequence:
            return std::all_of(node.children.begin(), node.children.end(), [&](int c) { return nullable(c); });
        case Node::Kind::Alternation:
            return std::any_of(node.children.begin(), node.children.end(), [&](int c) { return nullable(c); });
        }
        return true;
    }

    FirstSet first(int id) const
    {
        const Node& node = m_nodes[static_cast<size_t>(id)];
        FirstSet out;
        switch (node.kind) {
        case Node::Kind::Atom:
            return node.set;
        case Node::Kind::Group:
            // A look-around adds nothing of its own. As it is also nullable, the callers go on to
            // the part behind it.
            return node.zero_width ? out : first(node.children.front());
        case Node::Kind::Sequence:
            for (int child : node.children) {
                // Adds up children until one must take a character: for "\s*%" the space, then the
                // percent sign, and there it stops.
                out.add(first(child));
                if (!nullable(child))
                    break;
            }
            return out;
        case Node::Kind::Alternation:
            for (int child : node.children)
                out.add(first(child));
            return out;
        }
        return out;
    }

    // What the rest of the pattern can start with after node id. Further unbounded optional loops
    // of the same class as the loop being judged are passed through: whatever they could take
    // back from it, the loop itself already holds.
    FirstSet follow(int id, bool space_loop) const
    {
        const Node& node = m_nodes[static_cast<size_t>(id)];
        FirstSet out;
        // The end of the whole pattern: nothing follows, so a loop there has no reason to give
        // anything back.
        if (node.parent < 0)
            return out;
        const Node& parent = m_nodes[static_cast<size_t>(node.parent)];
        switch (parent.kind) {
        case Node::Kind::Sequence: {
            auto it = std::find(parent.children.begin(), parent.children.end(), id);
            for (++it; it != parent.children.end(); ++it) {
                const Node& sibling = m_nodes[static_cast<size_t>(*it)];
                // In "\s*[:=]?\s*([0-9]+" the first loop is judged by the optional sign and the
                // digits, with the second \s* passed over. If that one counted, the first loop
                // would seem to be followed by a space and stay unrewritten.
                bool same_loop = sibling.kind == Node::Kind::Atom && sibling.min == 0 && sibling.max == -1
                    && (space_loop ? sibling.space_loop : sibling.digit_loop);
                if (same_loop)
                    continue;
                out.add(first(*it));
                if (!nullable(*it))
                    return out;
            }
            // All later siblings can be empty, so what follows the enclosing node comes next as
            // well.
            out.add(follow(node.parent, space_loop));
            return out;
        }
        case Node::Kind::Alternation:
            // The other branches do not follow this one; what follows is whatever comes after the
            // alternation.
            return follow(node.parent, space_loop);
        case Node::Kind::Group:
            // What comes after a look-around is matched from its starting point and not from where
            // its inside ended, so nothing can be said about the follower.
            if (parent.zero_width) {
                out.unknown = true;
                return out;
            }
            out = follow(node.parent, space_loop);
            // A group that can repeat may be followed by its own beginning. In the take-profit
            // list the last \s* of a round meets the next round's digits, or those after the
            // group; neither is a space, so it can be possessive.
            if (parent.max != 1)
                out.add(first(id));
            return out;
        case Node::Kind::Atom:
            break;
        }
        out.unknown = true;
        return out;
    }

    std::string_view m_pattern;
    size_t m_pos = 0;
    std::vector<Node> m_nodes;
};

// ---------------------------------------------------------------------------------------------
// The engine.

// Bound one match attempt. Under the JIT the rewritten patterns need at most about 20,000 on the
// 8 KiB texts built to stall them, so a hit only ever cuts short a text built so, and soon.
constexpr uint32_t match_limit = 100'000;
// Matters when a pattern runs without JIT; JIT-compiled code does not look at the depth limit.
constexpr uint32_t depth_limit = 10'000;
// The JIT stack grows on demand up to this size; long lists of take-profit numbers need depth.
constexpr size_t jit_stack_start = 32 * 1024;
constexpr size_t jit_stack_max = 8 * 1024 * 1024;
// The match data gets one pair of offsets more than this, as pair 0 is the whole match.
constexpr uint32_t max_groups = 16;

// The working memory for matching: limits, JIT stack and result offsets. Two threads must not
// match with the same one at once, and creating it for each match would be wasteful.
struct Scratch {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;

    Scratch()
    {
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
        data = pcre2_match_data_create(max_groups + 1, nullptr);
        // Without these three no pattern could run, so failing to get memory ends the program here
        // instead of in the middle of a match.
        if (!context || !stack || !data)
            std::abort();
        pcre2_jit_stack_assign(context, nullptr, stack);
        pcre2_set_match_limit(context, match_limit);
        pcre2_set_depth_limit(context, depth_limit);
    }
    ~Scratch()
    {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
    // A copy would hold the same pointers and free them a second time.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch()
{
    // Created at the first match on a thread and destroyed when that thread ends.
    thread_local Scratch s;
    return s;
}

pcre2_code* compile(std::string_view name, std::string_view written)
{
    // The possessive rewrite has to run first: PatternReader knows white space as "\s" and would
    // treat "\p{White_Space}" as unknown.
    std::string text = with_unicode_spaces(make_loops_possessive(written));
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    // Fixes the line end to LF whatever the library was built with, since '^' and '$' in the (?m)
    // patterns depend on it.
    pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed, so the text needs no terminating zero. UCP makes \b and \w go by
    // Unicode properties instead of ASCII alone.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP,
        &error, &offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (!code) {
        // The patterns are fixed texts; failing to compile one is a defect of this program.
        std::abort();
    }
    // Not fatal: pcre2_match then interprets the pattern, more slowly.
    if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0)
        log::warn(log_target, "signal pattern runs without JIT", {{"pattern", name}});
    return code;
}

// The patterns as written; each is rewritten with possessive loops when compiled. A take-profit
// index digit glued to its label counts as the index only when no further digit follows it, so
// "set tp 2350" sets the first target to 2350, not the second to 350.
constexpr std::array<PatternSource, 20> pattern_table = {{
    // Pairs written apart ("XAU / USD", "EUR USD") become one instrument name.
    { "PAIR_JOIN_PATTERN", R"re((?i)\b(XAU|XAG|XPT|XPD|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH|XRP)[ \t]*[/\\][ \t]*([A-Z]{3})\b|\b(XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|BTC|ETH)[ \t]+(USD|JPY|CHF|CAD|AUD|NZD|GBP|EUR|USDT)\b)re" },
    { "SYMBOL_TOKEN_PATTERN", R"re([A-Z][A-Z0-9._-]{1,14})re" },
    { "LABELLED_LEVEL_PATTERN", labelled_levels_with_index_apart },
    { "TAKE_PROFIT_LIST_PATTERN", R"re((?i)(?:TP|TAKE\s*PROFIT|TARGET)S?[1-9]?\s*[:=@\-]?\s*((?:[0-9]+(?:\.[0-9]+)?\s*[,/]\s*)+[0-9]+(?:\.[0-9]+)?))re" },
    { "AT_PRICE_PATTERN", R"re((?i)(?:\bAT\b|@)\s*[:=]?\s*([0-9]+(?:\.[0-9]+)?))re" },
    { "PENDING_ORDER_PATTERN", order_type_stop_not_stop_loss },
    { "RESULT_PATTERN", R"re((?i)\b(HIT|REACHED|SMASHED|CONGRAT\w*|RESULTS?|RUNNING|SECURED|BANKED|CLOSED|WEEKLY|MONTHLY|ACCURACY|WIN\s*RATE|PROFIT\s+TODAY)\b|[+\-]?\s*[0-9]+(?:\.[0-9]+)?\s*(PIPS?|POINTS?)\b)re" },
    { "PROMOTION_PATTERN", R"re((?i)HTTPS?://|WWW\.|T\.ME/|\b(SUBSCRIBE|JOIN\s+(US|OUR|THE)|VIP\s+(CHANNEL|ACCESS|SIGNALS?|MEMBERSHIP)|SIGN\s*UP|FREE\s+TRIAL|DM\s+ME|CONTACT\s+ME|PROMO\s*CODE|REFERRAL)\b)re" },
    { "CLOSE_ALL_PATTERN", R"re((?i)\b(CLOSE|EXIT)\s+(ALL|EVERYTHING)\b|\bFLAT\s+ALL\b|\bCLOSE\s+ALL\s+TRADES?\b)re" },
    { "CANCEL_PATTERN", R"re((?i)\bCANCEL(\s+(THE\s+|ALL\s+)?(ORDER|ORDERS|PENDING|LIMIT|LIMITS|SETUP|TRADE|SIGNAL))?\b|\bDELETE\s+(ALL\s+)?(PENDING|LIMIT|ORDER)S?\b|\bSETUP\s+(IS\s+)?(INVALID|CANCELLED|CANCELED)\b|\bNO\s+LONGER\s+VALID\b|\bIGNORE\s+(THIS|THE)\s+SIGNAL\b)re" },
    { "BREAK_EVEN_PATTERN", R"re((?i)\bBREAK\s?EVEN\b|\b(SL|STOP\s*LOSS|STOPLOSS)\s*(TO|AT|@)\s*(BE|ENTRY|BREAK\s?EVEN|ENTRY\s+PRICE)\b|\bMOVE\s+(THE\s+)?(SL|STOP\s*LOSS|STOPLOSS)\s+(TO|AT)\s+(BE|ENTRY|BREAK\s?EVEN)\b|\bSET\s+BE\b|\bRISK[\s-]*FREE\b|\bZERO\s+RISK\b)re" },
    { "MOVE_STOP_PATTERN", R"re((?i)\b(?:MOVE|UPDATE|CHANGE|SET|TRAIL|NEW|ADJUST)\s+(?:THE\s+|YOUR\s+)?(?:SL|S/L|STOP\s*LOSS|STOPLOSS)\s*(?:TO|AT|@|:|=)?\s*([0-9]+(?:\.[0-9]+)?))re" },
    { "SET_TARGET_PATTERN", R"re((?i)\b(?:MOVE|UPDATE|CHANGE|SET|EXTEND|NEW)\s+(?:THE\s+|YOUR\s+)?(?:TP|T/P|TAKE\s*PROFIT|TARGET)\s*([1-9](?![0-9]))?\s*(?:TO|AT|@|:|=)?\s*([0-9]+(?:\.[0-9]+)?))re" },
    { "PARTIAL_CLOSE_PATTERN", R"re((?i)\b(CLOSE|TAKE|SECURE|BOOK|COLLECT)\s+(HALF|PARTIALS?)\b|\bHALF\s+CLOSE\b|\bPARTIAL\s+CLOSE\b|\bCLOSE\s+([0-9]{1,3})\s*%|\bCLOSE\s+([1-9])\s*/\s*([1-9])\b|\bCLOSE\s+(HALF|PARTIALS?)\b)re" },
    { "CLOSE_PATTERN", R"re((?im)^\s*(?:CLOSE|EXIT)\b|\bCLOSE\s+(NOW|IT|THIS|THE\s+)?(TRADE|POSITION|ORDER|SIGNAL)?S?\s*$|\bCLOSE\s+(NOW|IT|THIS)\b|\bCLOSE\s+(THE\s+)?(TRADE|POSITION)S?\b|\bEXIT\s+(NOW|TRADE|POSITION)\b|\bMANUAL\s+CLOSE\b|\bCLOSE\s+MANUALLY\b)re" },
    { "CLOSE_PERCENT_PATTERN", R"re((?i)\bCLOSE\s+([0-9]{1,3})\s*%)re" },
    { "CLOSE_FRACTION_PATTERN", R"re((?i)\bCLOSE\s+([1-9])\s*/\s*([1-9])\b)re" },
    { "RESULT_WORD_PATTERN", validation_result_words },
    { "CONDITION_PATTERN", management_condition_words },
    { "CLOSE_ALL_BUT_SOME_PATTERN", close_all_but_some },
}};

}

Pattern::Pattern(const PatternSource& source) : m_name(source.name), m_code(compile(source.name, source.text)) {}

bool Pattern::present(std::string_view text) const { return run(text, 0) > 0; }

// Searches from offset `from` but hands over the whole text, so \b and look-behinds still see the
// character before it, and the offsets count from the start of `text`. The groups are views into
// `text`.
std::optional<Match> Pattern::first(std::string_view text, size_t from) const
{
    int count = run(text, from);
    if (count <= 0)
        return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch().data);
    Match match;
    match.start = ovector[0];
    match.end = ovector[1];
    // `count` is one more than the highest group that matched; offsets beyond it are not read.
    for (size_t i = 0; i < match.groups.size() && i < static_cast<size_t>(count); ++i) {
        // A group in a branch that was not taken has no offsets and stays empty, which is how
        // callers tell the alternatives apart.
        if (ovector[2 * i] != PCRE2_UNSET)
            match.groups[i] = text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
    return match;
}

// Gives the number of offset pairs set, the whole match included, or 0 for no match and for
// errors. The offsets lie in this thread's Scratch until its next match.
int Pattern::run(std::string_view text, size_t from) const
{
    Scratch& s = scratch();
    // Skipping the UTF check saves a pass over the text for each match, but PCRE2's behaviour on
    // invalid UTF-8 is then undefined; normalise replaces invalid bytes beforehand.
    int rc = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK, s.data,
        s.context);
    // PCRE2 returns 0 for a match with more groups than the offsets can hold. Passed on as it is,
    // that would read as no match, so the full capacity is reported.
    if (rc == 0)
        return static_cast<int>(max_groups + 1);
    if (rc > 0)
        return rc;
    if (rc != PCRE2_ERROR_NOMATCH) {
        // Chat text must never hold up the parser: a limit hit counts as no match.
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        log::debug(log_target, "signal pattern gave up; treated as no match",
            {{"pattern", m_name}, {"error", std::string_view(reinterpret_cast<const char*>(message))},
                {"length", static_cast<std::uint64_t>(text.size())}});
    }
    return 0;
}

// Each pattern is compiled on first use; C++ makes the first-use initialisation thread-safe.
#define TESSARINE_PATTERN(function, index)                  \
    const Pattern& function()                               \
    {                                                       \
        static const Pattern pattern(pattern_table[index]); \
        return pattern;                                     \
    }

// The numbers are rows of pattern_table and nothing checks that they agree, so a row put in the
// middle means renumbering every line after it.
TESSARINE_PATTERN(pair_join_pattern, 0)
TESSARINE_PATTERN(symbol_token_pattern, 1)
TESSARINE_PATTERN(labelled_level_pattern, 2)
TESSARINE_PATTERN(take_profit_list_pattern, 3)
TESSARINE_PATTERN(at_price_pattern, 4)
TESSARINE_PATTERN(pending_order_pattern, 5)
TESSARINE_PATTERN(result_pattern, 6)
TESSARINE_PATTERN(promotion_pattern, 7)
TESSARINE_PATTERN(close_all_pattern, 8)
TESSARINE_PATTERN(cancel_pattern, 9)
TESSARINE_PATTERN(break_even_pattern, 10)
TESSARINE_PATTERN(move_stop_pattern, 11)
TESSARINE_PATTERN(set_target_pattern, 12)
TESSARINE_PATTERN(partial_close_pattern, 13)
TESSARINE_PATTERN(close_pattern, 14)
TESSARINE_PATTERN(close_percent_pattern, 15)
TESSARINE_PATTERN(close_fraction_pattern, 16)
TESSARINE_PATTERN(result_word_pattern, 17)
TESSARINE_PATTERN(condition_pattern, 18)
TESSARINE_PATTERN(close_all_but_some_pattern, 19)

#undef TESSARINE_PATTERN

std::string make_loops_possessive(std::string_view pattern) { return PatternReader(pattern).rewrite(); }

std::span<const PatternSource> pattern_sources() { return pattern_table; }

}
