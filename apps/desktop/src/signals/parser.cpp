#include "signals/parser.hpp"

#include "support/log.hpp"
#include "support/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ranges>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessarine::signals::parser {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::signals::parser";

// ---------------------------------------------------------------------------------------------
// Possessive rewrite: a small reader of the pattern syntax the parser uses, enough to know what
// character can come after each loop.

struct FirstSet {
    bool space = false;
    bool digit = false;
    bool unknown = false; // anchors and anything the reader cannot judge
    void add(const FirstSet& other)
    {
        space |= other.space;
        digit |= other.digit;
        unknown |= other.unknown;
    }
};

struct Node {
    enum class Kind { Atom, Group, Sequence, Alternation };
    Kind kind = Kind::Atom;
    FirstSet set;               // atoms: what their one character can be
    bool zero_width = false;    // atoms: anchors and \b; groups: look-arounds
    bool space_loop = false;    // the atom is \s
    bool digit_loop = false;    // the atom is [0-9]
    int min = 1;
    int max = 1;                // -1: unbounded
    bool modified = false;      // already possessive or lazy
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
            if (node.kind != Node::Kind::Atom || node.max != -1 || node.modified)
                continue;
            if (!node.space_loop && !node.digit_loop)
                continue;
            FirstSet next = follow(static_cast<int>(i), node.space_loop);
            if (next.unknown || (node.space_loop && next.space) || (node.digit_loop && next.digit))
                continue;
            inserts.push_back(node.quantifier_end);
        }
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
    char peek() const { return m_pattern[m_pos]; }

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
                if (e == 's') {
                    atom.set.space = true;
                    atom.space_loop = true;
                } else if (e == 'd' || e == 'w') {
                    atom.set.digit = true;
                } else if (e == 'b' || e == 'B') {
                    atom.zero_width = true;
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
                atom.set.unknown = static_cast<unsigned char>(c) >= 0x80;
            }
            id = add(atom, parent);
        }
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
        int previous = -1;
        bool range = false;
        bool first = true;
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
        if (negated) {
            atom.set.space = true;
            atom.set.digit = true;
        }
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
            if (close == std::string_view::npos)
                return;
            std::string_view inside = m_pattern.substr(m_pos + 1, close - m_pos - 1);
            size_t comma = inside.find(',');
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
        node.quantifier_end = m_pos;
        if (!at_end() && (peek() == '+' || peek() == '?')) {
            node.modified = true;
            ++m_pos;
        }
    }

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
            return node.zero_width ? out : first(node.children.front());
        case Node::Kind::Sequence:
            for (int child : node.children) {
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
        if (node.parent < 0)
            return out;
        const Node& parent = m_nodes[static_cast<size_t>(node.parent)];
        switch (parent.kind) {
        case Node::Kind::Sequence: {
            auto it = std::find(parent.children.begin(), parent.children.end(), id);
            for (++it; it != parent.children.end(); ++it) {
                const Node& sibling = m_nodes[static_cast<size_t>(*it)];
                bool same_loop = sibling.kind == Node::Kind::Atom && sibling.min == 0 && sibling.max == -1
                    && (space_loop ? sibling.space_loop : sibling.digit_loop);
                if (same_loop)
                    continue;
                out.add(first(*it));
                if (!nullable(*it))
                    return out;
            }
            out.add(follow(node.parent, space_loop));
            return out;
        }
        case Node::Kind::Alternation:
            return follow(node.parent, space_loop);
        case Node::Kind::Group:
            if (parent.zero_width) {
                out.unknown = true;
                return out;
            }
            out = follow(node.parent, space_loop);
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
// PCRE2 wrapper. Compiled patterns are shared read-only; the match data, the match context and
// the JIT stack belong to the calling thread.

// Bound one match attempt. The rewritten patterns stay far below this on every 8 KiB text the
// tests try, so a hit only ever cuts short a text built to stall the matcher.
constexpr uint32_t match_limit = 1'000'000;
constexpr uint32_t depth_limit = 10'000;
// The JIT stack grows on demand up to this size; long lists of take-profit numbers need depth.
constexpr size_t jit_stack_start = 32 * 1024;
constexpr size_t jit_stack_max = 8 * 1024 * 1024;
constexpr uint32_t max_groups = 16;

struct Scratch {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;

    Scratch()
    {
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
        data = pcre2_match_data_create(max_groups + 1, nullptr);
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
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

struct Match {
    size_t start = 0;
    size_t end = 0;
    std::array<std::optional<std::string_view>, 5> groups; // groups[0] is the whole match

    // A reference, so that "*match.group(n)" may stand where a temporary would not live long enough.
    const std::optional<std::string_view>& group(size_t i) const { return groups.at(i); }
};

// Anchored tries at keywords before one search from there takes over.
constexpr int max_anchored_tries = 8;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the bytes from `at` are `word`'s, compared one by one: std::equal over bytes calls the
// library's comparison where the length is not known when compiled, which costs more than the
// few bytes of a word.
[[gnu::always_inline]] inline bool same_bytes(const char* at, std::string_view word)
{
    for (size_t k = 0; k < word.size(); ++k) {
        if (at[k] != word[k])
            return false;
    }
    return true;
}

// find_first_of for a few marks: the library looks the marks up with a call for each byte, and
// long posts are searched this way on every pass.
size_t find_mark(std::string_view text, std::string_view marks, size_t from = 0)
{
    for (size_t i = from; i < text.size(); ++i) {
        for (char mark : marks) {
            if (text[i] == mark)
                return i;
        }
    }
    return std::string_view::npos;
}

// Hands each token of `text` to `found` until it returns true, and says whether it did. A token is
// an upper-case ASCII letter and then as many as 14 of the token characters, leftmost first: a
// walk over the bytes, as a long text holds thousands of tokens and each engine call costs more
// than the token.
// The bytes that may follow a token's first letter, looked up: the walk asks it of nearly every byte.
constexpr std::array<bool, 256> token_tails = [] {
    std::array<bool, 256> tails {};
    for (size_t c = 0; c < tails.size(); ++c)
        tails[c] = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    return tails;
}();

// Which of the 64 bytes from `at` may follow a token's first letter, and which are upper-case
// letters, bit k for byte k: defined beside the block compares below.
struct TokenBytes {
    std::uint64_t tails;
    std::uint64_t uppers;
};
[[gnu::always_inline]] inline TokenBytes token_bytes(const char* at);

template<typename Found>
bool any_token(std::string_view text, Found found)
{
    auto is_tail = [](char c) { return token_tails[static_cast<unsigned char>(c)]; };
    // While 64 bytes and the one after them lie ahead, the tokens' starts and ends are read off bits
    // of a window of 64: posts are mostly tokens and blanks, and a byte at a time cost most of the
    // passes that read every token. `found` is called in one place only, so that it stays inline.
    size_t i = 0;
    size_t base = 0;
    std::uint64_t tails = 0;
    // The window's starts from `i` on: an upper-case letter with a token character after it.
    std::uint64_t starts = 0;
    while (true) {
        if (starts == 0 && i + 65 <= text.size()) {
            base = i;
            TokenBytes bytes = token_bytes(text.data() + base);
            tails = bytes.tails;
            starts = bytes.uppers & (tails >> 1 | std::uint64_t { is_tail(text[base + 64]) } << 63);
            if (starts == 0) {
                i = base + 64;
                continue;
            }
        }
        size_t start;
        size_t end;
        if (starts != 0) {
            start = base + static_cast<size_t>(std::countr_zero(starts));
            // The bytes from the start on that end a token; the two at the start do not.
            std::uint64_t breaks = ~tails & (0 - (starts & (0 - starts)));
            end = base + static_cast<size_t>(std::countr_zero(breaks));
            if (breaks != 0 && end - start <= 15) {
                // The starts inside the token are passed over.
                starts &= 0 - (breaks & (0 - breaks));
            } else {
                // The token is cut at fifteen bytes, or runs to the window's end or past it.
                size_t limit = std::min(text.size(), start + 15);
                end = breaks != 0 ? limit : std::min(std::max(base + 64, start + 2), limit);
                while (end < limit && is_tail(text[end]))
                    ++end;
                starts = end - base < 64 ? starts & ~std::uint64_t { 0 } << (end - base) : 0;
            }
            // Past the window's last start, the next search goes on after it.
            i = starts == 0 ? std::max(end, base + 64) : end;
        } else {
            if (i + 1 >= text.size())
                return false;
            if (text[i] < 'A' || text[i] > 'Z' || !is_tail(text[i + 1])) {
                ++i;
                continue;
            }
            start = i;
            end = i + 2;
            while (end < text.size() && end - start < 15 && is_tail(text[end]))
                ++end;
            i = end;
        }
        if (found(std::string_view(text.data() + start, end - start)))
            return true;
    }
}

// The result of comparing sixteen bytes at once: all bits set in each byte that matched.
using ByteMatches = signed char __attribute__((vector_size(16)));

// One bit for each byte of a compare that matched, bit k for byte k.
[[gnu::always_inline]] inline std::uint32_t matched_bytes(ByteMatches found)
{
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(found)));
#else
    std::uint32_t bits = 0;
    for (size_t k = 0; k < sizeof found; ++k)
        bits |= static_cast<std::uint32_t>(found[k] != 0) << k;
    return bits;
#endif
}

// Sixteen bytes, compared at once.
using ByteBlock = unsigned char __attribute__((vector_size(16)));

// Which bytes of `block` lie in the range of `count` bytes from `low`: moved so that `low` lands on
// the least signed byte, a byte in it stays below where the range ends.
[[gnu::always_inline]] inline ByteMatches within(ByteBlock block, unsigned char low, signed char count)
{
    return reinterpret_cast<ByteMatches>(block + static_cast<unsigned char>(0x80 - low)) < static_cast<signed char>(-128 + count);
}

[[gnu::always_inline]] inline TokenBytes token_bytes(const char* at)
{
    using Bytes = ByteBlock;
    TokenBytes bytes { 0, 0 };
    for (size_t k = 0; k < 64; k += 16) {
        Bytes block;
        std::memcpy(&block, at + k, sizeof block);
        ByteMatches upper = within(block, 'A', 26);
        ByteMatches tail = upper | within(block, '0', 10) | within(block, '-', 2) | (block == '_');
        bytes.uppers |= std::uint64_t { matched_bytes(upper) } << k;
        bytes.tails |= std::uint64_t { matched_bytes(tail) } << k;
    }
    return bytes;
}

// Finds the next place where one of a pattern's keywords starts, by their first two bytes: a run
// of one letter, such as the "SSSS" of an upper-cased "ßßß", must not cost a comparison a byte.
class Keywords {
public:
    explicit Keywords(std::string_view list)
    {
        while (!list.empty()) {
            size_t cut = list.find('|');
            add(list.substr(0, cut));
            list = cut == std::string_view::npos ? std::string_view {} : list.substr(cut + 1);
        }
    }

    // The words of lists that live as long as the program.
    explicit Keywords(std::initializer_list<std::span<const std::string_view>> lists)
    {
        for (auto list : lists) {
            for (std::string_view word : list)
                add(word);
        }
    }

    bool empty() const { return m_words.empty(); }

    // Kept inline at every caller, whose loops over a long text it serves: called, it cost more
    // time than its instructions tell.
    [[gnu::always_inline]] size_t next(std::string_view text, size_t from) const
    {
        size_t i = from;
#if defined(__x86_64__)
        // Where the processor has them, wide compares tell of 32 bytes at once whether each may start
        // a keyword, whatever the number of first and second bytes.
        if (m_nibbles && i + 33 <= text.size() && __builtin_cpu_supports("avx2")) {
            size_t found = next_wide(text, i);
            if (found != std::string_view::npos)
                return found;
            // Fewer than 33 bytes are left after the last block; they are read below.
            i += (text.size() - i - 1) / 32 * 32;
        }
#endif
        // Where the keywords start with few letters, a block of sixteen bytes is compared with each
        // of them at once, and only the bytes that match are tried: a long text is searched this
        // way by pattern after pattern. Where their second bytes are few too, the bytes after are
        // compared with those, as in a text of common letters most bytes start some keyword.
        if constexpr (std::endian::native == std::endian::little) {
            bool seconds = m_second_count <= m_second_lanes.size();
            for (; m_first_count <= m_first_lanes.size() && i + sizeof(Bytes) <= text.size(); i += sizeof(Bytes)) {
                Bytes block;
                std::memcpy(&block, text.data() + i, sizeof block);
                Lanes found = equal_to_any(block, m_first_lanes, m_first_count);
                std::uint32_t left = matched_bytes(found);
                if (left != 0 && seconds && i + sizeof(Bytes) < text.size()) {
                    Bytes after;
                    std::memcpy(&after, text.data() + i + 1, sizeof after);
                    left = matched_bytes(found & equal_to_any(after, m_second_lanes, m_second_count));
                }
                // One bit for each matching byte, the lowest first.
                for (; left != 0; left &= left - 1) {
                    size_t at = i + static_cast<size_t>(std::countr_zero(left));
                    if (starts_keyword(text, at))
                        return at;
                }
            }
        }
        for (; i < text.size(); ++i) {
            // Most bytes start no keyword: the first byte alone lets them go.
            if (m_firsts[static_cast<unsigned char>(text[i])] && starts_keyword(text, i))
                return i;
        }
        return std::string_view::npos;
    }

private:
    using Bytes = ByteBlock;
    using Lanes = ByteMatches;

    // Which bytes of `block` equal one of the first `count` lanes. The compares are entered by a
    // jump on the count: a loop asking for its end after each lane cost a third of the scan.
    [[gnu::always_inline]] static Lanes equal_to_any(Bytes block, const std::array<Bytes, 12>& lanes, size_t count)
    {
        Lanes found {};
        switch (count) {
        case 12: found |= block == lanes[11]; [[fallthrough]];
        case 11: found |= block == lanes[10]; [[fallthrough]];
        case 10: found |= block == lanes[9]; [[fallthrough]];
        case 9: found |= block == lanes[8]; [[fallthrough]];
        case 8: found |= block == lanes[7]; [[fallthrough]];
        case 7: found |= block == lanes[6]; [[fallthrough]];
        case 6: found |= block == lanes[5]; [[fallthrough]];
        case 5: found |= block == lanes[4]; [[fallthrough]];
        case 4: found |= block == lanes[3]; [[fallthrough]];
        case 3: found |= block == lanes[2]; [[fallthrough]];
        case 2: found |= block == lanes[1]; [[fallthrough]];
        case 1: found |= block == lanes[0]; [[fallthrough]];
        default: break;
        }
        return found;
    }

#if defined(__x86_64__)
    // The first keyword from `i` that starts in one of the blocks of 32 bytes that have the byte
    // after them in the text, or npos. A byte may start one where its first half looks up a class
    // of bytes that its second half does too, in the tables of first and of second bytes.
    [[gnu::target("avx2")]] size_t next_wide(std::string_view text, size_t i) const
    {
        const __m256i first_low = nibble_table(m_nibbles->first_low);
        const __m256i first_high = nibble_table(m_nibbles->first_high);
        const __m256i second_low = nibble_table(m_nibbles->second_low);
        const __m256i second_high = nibble_table(m_nibbles->second_high);
        const bool paired = m_nibbles->paired;
        const __m256i none = _mm256_setzero_si256();
        for (; i + 33 <= text.size(); i += 32) {
            __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
            __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 1));
            __m256i firsts = classes_of(block, first_low, first_high);
            __m256i seconds = classes_of(after, second_low, second_high);
            // Paired, a byte may start a keyword where the byte after shares a class with it;
            // else where each is of some class.
            __m256i neither = paired ? _mm256_cmpeq_epi8(_mm256_and_si256(firsts, seconds), none)
                                     : _mm256_or_si256(_mm256_cmpeq_epi8(firsts, none), _mm256_cmpeq_epi8(seconds, none));
            for (auto left = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(neither)); left != 0; left &= left - 1) {
                size_t at = i + static_cast<size_t>(std::countr_zero(left));
                if (starts_keyword(text, at))
                    return at;
            }
        }
        return std::string_view::npos;
    }

    [[gnu::target("avx2")]] static __m256i nibble_table(const std::array<std::uint8_t, 16>& classes)
    {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classes.data())));
    }

    // The classes of each byte of `block`: those its first half and its second half both look up.
    [[gnu::target("avx2")]] static __m256i classes_of(__m256i block, __m256i low, __m256i high)
    {
        const __m256i halves = _mm256_set1_epi8(0x0F);
        __m256i by_low = _mm256_shuffle_epi8(low, _mm256_and_si256(block, halves));
        __m256i by_high = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(block, 4), halves));
        return _mm256_and_si256(by_low, by_high);
    }
#endif

    // Whether a keyword starts at `i`, where a byte that starts one stands.
    [[gnu::always_inline]] bool starts_keyword(std::string_view text, size_t i) const
    {
        size_t second = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (!m_pairs.test(static_cast<size_t>(static_cast<unsigned char>(text[i])) << 8 | second))
            return false;
        // Only the words that start with this byte are compared in full, byte by byte: the
        // words are short, and a library call for each costs more than the comparison.
        std::string_view rest = text.substr(i);
        auto first_byte = static_cast<unsigned char>(rest[0]);
        const auto* word = m_words.data() + m_first_from[first_byte];
        for (const auto* end = word + m_first_count_of[first_byte]; word != end; ++word) {
            if (word->size() <= rest.size() && same_bytes(rest.data() + 1, word->substr(1)))
                return true;
        }
        return false;
    }

    void add(std::string_view word)
    {
        if (word.empty())
            return;
        auto first_byte = static_cast<unsigned char>(word[0]);
        // The words are kept in runs of one first byte, each run found by that byte.
        auto run_end = std::ranges::find_if(m_words, [first_byte](std::string_view other) {
            return static_cast<unsigned char>(other[0]) > first_byte;
        });
        m_words.insert(run_end, word);
        m_first_from = {};
        m_first_count_of = {};
        for (size_t k = m_words.size(); k-- > 0;) {
            auto byte = static_cast<unsigned char>(m_words[k][0]);
            m_first_from[byte] = static_cast<std::uint16_t>(k);
            ++m_first_count_of[byte];
        }
        if (!m_firsts[first_byte] && ++m_first_count <= m_first_lanes.size()) {
            Bytes lane;
            std::memset(&lane, first_byte, sizeof lane);
            m_first_lanes[m_first_count - 1] = lane;
        }
        m_firsts[static_cast<unsigned char>(word[0])] = true;
        size_t first = static_cast<unsigned char>(word[0]) << 8;
        if (word.size() == 1) {
            for (size_t second = 0; second < 256; ++second)
                m_pairs.set(first | second);
            // Any byte may follow a keyword of one byte.
            m_second_count = m_second_lanes.size() + 1;
        } else {
            auto second_byte = static_cast<unsigned char>(word[1]);
            if (!m_seconds[second_byte] && ++m_second_count <= m_second_lanes.size())
                std::memset(&m_second_lanes[m_second_count - 1], second_byte, sizeof(Bytes));
            m_seconds[second_byte] = true;
            m_pairs.set(first | second_byte);
        }
        m_nibbles = nibble_classes();
    }

    // Tables that tell a byte of a set by its two halves: each first half of the set's bytes is
    // given a class bit, and a second half looks up the classes of the first halves it is in the
    // set with. Eight classes tell up to eight first halves apart; past that, none are made.
    // Paired: where the keywords start with eight bytes or fewer, each first byte is a class of its
    // own, and a second byte is of the classes of the first bytes it follows in some keyword, or
    // of more: a place is tried only where the two bytes share a class.
    struct Nibbles {
        std::array<std::uint8_t, 16> first_low {};
        std::array<std::uint8_t, 16> first_high {};
        std::array<std::uint8_t, 16> second_low {};
        std::array<std::uint8_t, 16> second_high {};
        bool paired = false;
    };

    std::optional<Nibbles> nibble_classes() const
    {
        auto classes = [](const std::array<bool, 256>& set, std::array<std::uint8_t, 16>& low, std::array<std::uint8_t, 16>& high) {
            size_t count = 0;
            for (size_t byte = 0; byte < set.size(); ++byte) {
                if (!set[byte])
                    continue;
                if (high[byte >> 4] == 0) {
                    if (count == 8)
                        return false;
                    high[byte >> 4] = static_cast<std::uint8_t>(1u << count++);
                }
                low[byte & 0x0F] |= high[byte >> 4];
            }
            return true;
        };
        // After a keyword of one byte any byte may follow: every byte is in every class.
        bool one_byte = std::ranges::any_of(m_words, [](std::string_view word) { return word.size() == 1; });
        Nibbles nibbles;
        if (std::ranges::count(m_firsts, true) <= 8) {
            nibbles.paired = true;
            std::array<std::uint8_t, 256> class_of {};
            size_t count = 0;
            for (size_t byte = 0; byte < m_firsts.size(); ++byte) {
                if (!m_firsts[byte])
                    continue;
                class_of[byte] = static_cast<std::uint8_t>(1u << count++);
                nibbles.first_low[byte & 0x0F] |= class_of[byte];
                nibbles.first_high[byte >> 4] |= class_of[byte];
            }
            for (std::string_view word : m_words) {
                std::uint8_t bit = class_of[static_cast<unsigned char>(word[0])];
                for (size_t half = 0; half < 16; ++half) {
                    if (word.size() == 1 || half == (static_cast<unsigned char>(word[1]) & 0x0F))
                        nibbles.second_low[half] |= bit;
                    if (word.size() == 1 || half == static_cast<unsigned char>(word[1]) >> 4)
                        nibbles.second_high[half] |= bit;
                }
            }
            return nibbles;
        }
        if (!classes(m_firsts, nibbles.first_low, nibbles.first_high))
            return std::nullopt;
        if (one_byte) {
            nibbles.second_low.fill(0xFF);
            nibbles.second_high.fill(0xFF);
        } else if (!classes(m_seconds, nibbles.second_low, nibbles.second_high)) {
            return std::nullopt;
        }
        return nibbles;
    }

    std::array<bool, 256> m_firsts {};
    // Each byte that starts a keyword, over a whole block; the block search serves up to as many.
    std::array<Bytes, 12> m_first_lanes {};
    size_t m_first_count = 0;
    // Each byte that follows a keyword's first, over a whole block, while none has one byte only.
    std::array<bool, 256> m_seconds {};
    std::array<Bytes, 12> m_second_lanes {};
    size_t m_second_count = 0;
    std::bitset<65536> m_pairs;
    std::vector<std::string_view> m_words;
    // Where the run of the words starting with a byte begins in m_words, and how long it is.
    std::array<std::uint16_t, 256> m_first_from {};
    std::array<std::uint16_t, 256> m_first_count_of {};
    // The tables of the wide compares, where the first and the second bytes allow them.
    std::optional<Nibbles> m_nibbles;
};

// Where `word`, of two bytes or more, first starts at or after `from` in `text`, or npos. Sixteen
// bytes are compared with its first two at once: where its first byte is common in the text, a
// search for that byte alone stops at nearly every word.
size_t word_place(std::string_view text, size_t from, std::string_view word)
{
    if (text.size() < word.size())
        return std::string_view::npos;
    // The places the word may start at lie before `end`.
    size_t end = text.size() - word.size() + 1;
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        using Bytes = ByteBlock;
        Bytes firsts;
        std::memset(&firsts, static_cast<unsigned char>(word[0]), sizeof firsts);
        Bytes seconds;
        std::memset(&seconds, static_cast<unsigned char>(word[1]), sizeof seconds);
        // The byte after the block is read with it, so the pair of its last byte is whole.
        for (; i < end && i + sizeof(Bytes) < text.size(); i += sizeof(Bytes)) {
            Bytes block;
            Bytes next;
            std::memcpy(&block, text.data() + i, sizeof block);
            std::memcpy(&next, text.data() + i + 1, sizeof next);
            for (std::uint32_t left = matched_bytes((block == firsts) & (next == seconds)); left != 0; left &= left - 1) {
                size_t at = i + static_cast<size_t>(std::countr_zero(left));
                if (at < end && same_bytes(text.data() + at + 2, word.substr(2)))
                    return at;
            }
        }
    }
    for (; i < end; ++i) {
        if (text[i] == word[0] && same_bytes(text.data() + i + 1, word.substr(1)))
            return i;
    }
    return std::string_view::npos;
}

// Whether any of `words` stands anywhere in `text`. Each is looked for by the library's search for
// its first byte and compared where that stands inline, with no call for its length or the
// comparison: over a text of other bytes that is quicker than a search for all the words at once.
bool holds_any(std::string_view text, std::span<const std::string_view> words)
{
    const char* last = text.data() + text.size();
    for (std::string_view word : words) {
        // Where the first byte stood without the word a few times within a short stretch, the rest
        // is searched by the first two bytes: a search and a call for each would cost more.
        size_t misses = 0;
        const char* stretch = text.data();
        for (const char* at = text.data(); static_cast<size_t>(last - at) >= word.size(); ++at) {
            at = static_cast<const char*>(std::memchr(at, word[0], static_cast<size_t>(last - at) - word.size() + 1));
            if (!at)
                break;
            if (same_bytes(at + 1, word.substr(1)))
                return true;
            if (++misses == 4 && word.size() >= 2) {
                if (at - stretch < 256) {
                    if (word_place(text, static_cast<size_t>(at + 1 - text.data()), word) != std::string_view::npos)
                        return true;
                    break;
                }
                misses = 0;
                stretch = at;
            }
        }
    }
    return false;
}


// Where the character before position `at` starts.
size_t previous_character(std::string_view text, size_t at)
{
    size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return start;
}

// Where the first ASCII digit at or after `from` stands, or npos. Eight bytes are let go at once:
// a long text without a digit is read to its end for each pattern that needs one.
size_t next_digit(std::string_view text, size_t from)
{
    constexpr std::uint64_t ones = ~std::uint64_t { 0 } / 255;
    size_t i = from;
    // Thirty-two bytes at a time by block compares first, then eight by the word's high bits.
    for (; i + 32 <= text.size(); i += 32) {
        ByteBlock low_half;
        ByteBlock high_half;
        std::memcpy(&low_half, text.data() + i, sizeof low_half);
        std::memcpy(&high_half, text.data() + i + 16, sizeof high_half);
        std::uint32_t digits = matched_bytes(within(low_half, '0', 10)) | matched_bytes(within(high_half, '0', 10)) << 16;
        if (digits != 0)
            return i + static_cast<size_t>(std::countr_zero(digits));
    }
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        // Sets the high bit of each byte strictly between '/' and ':', and only of those.
        std::uint64_t low = word & ones * 127;
        std::uint64_t digits = (ones * (127 + ':') - low) & ~word & (low + ones * (127 - '/')) & ones * 128;
        if (digits != 0) {
            // The lowest bit set is the first digit's, where the first byte is the lowest.
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<size_t>(std::countr_zero(digits)) / 8;
            break;
        }
    }
    for (; i < text.size(); ++i) {
        if (is_digit(text[i]))
            return i;
    }
    return std::string_view::npos;
}

// Where the first byte `a` or `b` at or after `from` stands, or npos. Past the first few bytes,
// where a text of them finds the next, eight bytes are let go at once, as next_digit does.
size_t next_of_two(std::string_view text, size_t from, char a, char b)
{
    constexpr std::uint64_t ones = ~std::uint64_t { 0 } / 255;
    size_t i = from;
    for (size_t near = std::min(text.size(), from + 4); i < near; ++i) {
        if (text[i] == a || text[i] == b)
            return i;
    }
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        // A byte of either is a zero byte of its exclusive or, which sets the high bit there.
        std::uint64_t first = word ^ (ones * static_cast<unsigned char>(a));
        std::uint64_t second = word ^ (ones * static_cast<unsigned char>(b));
        std::uint64_t found = (((first - ones) & ~first) | ((second - ones) & ~second)) & ones * 128;
        if (found != 0) {
            // Bits may be set wrongly only above a byte of either, so the lowest is the first's,
            // where the first byte is the lowest.
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<size_t>(std::countr_zero(found)) / 8;
            break;
        }
    }
    for (; i < text.size(); ++i) {
        if (text[i] == a || text[i] == b)
            return i;
    }
    return std::string_view::npos;
}

// Whether a digit follows each of a run of places, given in order, with no more than `reach` bytes
// before it other than ASCII blanks, '-' and bytes beyond ASCII, which may be blanks of other
// scripts: the loops of the patterns take only those, so anything else a match holds before its
// number is bounded. The bytes between two places close together are read once.
class DigitWithin {
public:
    DigitWithin(std::string_view text, size_t reach) : m_text(text), m_reach(reach) {}

    bool at(size_t at)
    {
        if (at >= m_end) {
            m_from = m_end = at;
            m_counted = 0;
        }
        for (; m_from < at; ++m_from)
            m_counted -= counts(m_text[m_from]);
        while (m_end < m_text.size() && !is_digit(m_text[m_end]) && m_counted <= m_reach)
            m_counted += counts(m_text[m_end++]);
        return m_end < m_text.size() && is_digit(m_text[m_end]) && m_counted <= m_reach;
    }

    // After at(at) said no: the first place from which the next digit is near enough, or npos
    // when no digit follows. No place before it has one near.
    size_t next_near(size_t at) const
    {
        size_t digit = next_digit(m_text, at);
        if (digit == std::string_view::npos)
            return digit;
        size_t start = digit;
        for (size_t counted = 0; start > at + 1 && counted + counts(m_text[start - 1]) <= m_reach; --start)
            counted += counts(m_text[start - 1]);
        return start;
    }

private:
    // Looked up: asked of each byte up to the next digit, at every keyword of a long text.
    static size_t counts(char c)
    {
        static constexpr std::array<std::uint8_t, 256> counted = [] {
            std::array<std::uint8_t, 256> bytes {};
            for (size_t byte = 0; byte < bytes.size(); ++byte)
                bytes[byte] = byte < 0x80 && byte != '-' && byte != ' ' && (byte < '\t' || byte > '\r') ? 1 : 0;
            return bytes;
        }();
        return counted[static_cast<unsigned char>(c)];
    }

    std::string_view m_text;
    size_t m_reach;
    // The bytes from m_from to m_end hold no digit, and m_counted of them count.
    size_t m_from = 0;
    size_t m_end = 0;
    size_t m_counted = 0;
};

// What every match of a pattern holds beyond its keywords.
enum class Holds {
    nothing_more,
    digit, // an ASCII digit: a text with none after the place a search starts from has no match there
};

// What a pattern's own reading of the place of a keyword tells without the engine: a match there,
// none, or that the engine must decide.
enum class Quick { unknown, none, found };
using QuickReading = Quick (*)(std::string_view text, size_t at, Match& match);

// The word an alternative opens with where each match of it is that word at a word start with a
// blank after it ("\\bCLOSE\\s++MANUALLY\\b"), or nothing where its form tells no such word.
std::string opening_word(std::string_view alternative)
{
    if (alternative.starts_with("(?")) {
        size_t end = alternative.find(')');
        if (end == std::string_view::npos)
            return {};
        std::string_view flags = alternative.substr(2, end - 2);
        if (!std::ranges::all_of(flags, [](char c) { return c == 'i' || c == 'm'; }))
            return {};
        alternative.remove_prefix(end + 1);
    }
    if (!alternative.starts_with("\\b"))
        return {};
    alternative.remove_prefix(2);
    size_t letters = 0;
    while (letters < alternative.size() && alternative[letters] >= 'A' && alternative[letters] <= 'Z')
        ++letters;
    // A blank it may do without ("\\s*", "\\s?", "\\s{0,}") proves nothing.
    auto opens_with_blank = [](std::string_view part) {
        return part.starts_with("\\s") && !(part.size() > 2 && (part[2] == '*' || part[2] == '?' || part[2] == '{'));
    };
    std::string_view after = alternative.substr(letters);
    if (letters < 2)
        return {};
    if (opens_with_blank(after))
        return std::string(alternative.substr(0, letters));
    // Or a group that is not optional, each of whose branches opens with one: "\\bCLOSE(?:\\s...|\\s++THE...)".
    if (!after.starts_with("(?:"))
        return {};
    std::vector<std::string_view> branches;
    size_t depth = 0;
    size_t from = 3;
    for (size_t i = 3; i < after.size(); ++i) {
        char c = after[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            // A class ends at the first "]" after its first character and a "^" before it, escapes
            // passed over.
            i += after.substr(i + 1).starts_with("^") ? 3 : 2;
            for (; i < after.size() && after[i] != ']'; ++i) {
                if (after[i] == '\\')
                    ++i;
            }
        } else if (c == '(') {
            ++depth;
        } else if (c == '|' && depth == 0) {
            branches.push_back(after.substr(from, i - from));
            from = i + 1;
        } else if (c == ')' && depth-- == 0) {
            branches.push_back(after.substr(from, i - from));
            bool optional = i + 1 < after.size() && (after[i + 1] == '*' || after[i + 1] == '?' || after[i + 1] == '{');
            if (optional || !std::ranges::all_of(branches, opens_with_blank))
                return {};
            return std::string(alternative.substr(0, letters));
        }
    }
    return {};
}

// Whether an upper-case word stands in the text in either case with a blank or a byte beyond ASCII
// after it: those take in every character the engine counts as white space. Sixteen bytes are
// compared with its first two letters at once: the text is long and a letter alone common.
bool holds_opening(std::string_view text, std::string_view word)
{
    using Bytes = ByteBlock;
    auto lower = [](char c) { return static_cast<unsigned char>(c) | 0x20; };
    auto stands_at = [&](size_t at) {
        if (at + word.size() >= text.size())
            return false;
        for (size_t k = 1; k < word.size(); ++k) {
            if (lower(text[at + k]) != lower(word[k]))
                return false;
        }
        auto after = static_cast<unsigned char>(text[at + word.size()]);
        return after == ' ' || (after >= '\t' && after <= '\r') || after >= 0x80;
    };
    const unsigned char first = lower(word[0]);
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        Bytes firsts;
        std::memset(&firsts, first, sizeof firsts);
        Bytes seconds;
        std::memset(&seconds, lower(word[1]), sizeof seconds);
        Bytes case_bit;
        std::memset(&case_bit, 0x20, sizeof case_bit);
        // The byte after the block is read with it, so the pair of its last byte is whole.
        for (; i + sizeof(Bytes) < text.size(); i += sizeof(Bytes)) {
            Bytes block;
            Bytes next;
            std::memcpy(&block, text.data() + i, sizeof block);
            std::memcpy(&next, text.data() + i + 1, sizeof next);
            auto found = ((block | case_bit) == firsts) & ((next | case_bit) == seconds);
            for (std::uint32_t left = matched_bytes(found); left != 0; left &= left - 1) {
                if (stands_at(i + static_cast<size_t>(std::countr_zero(left))))
                    return true;
            }
        }
    }
    for (; i < text.size(); ++i) {
        if (lower(text[i]) == first && stands_at(i))
            return true;
    }
    return false;
}

class Pattern {
public:
    explicit Pattern(const detail::PatternSource& source, Holds holds = Holds::nothing_more, QuickReading quick = nullptr,
        size_t reach = 0)
        : m_name(source.name), m_keywords(source.keywords), m_inside(source.inside), m_lead(source.lead), m_holds(holds),
          m_quick(quick), m_reach(reach)
    {
        std::string rewritten = detail::make_loops_possessive(source.presence.empty() ? source.text : source.presence);
        m_code = compile(rewritten);
        if (!m_keywords.empty() && m_lead != detail::KeywordLead::Inside)
            m_anchored = compile(rewritten, PCRE2_ANCHORED);
        // Alone, each alternative lets the engine skip ahead to where it can start; together they
        // are tried at every position. Presence tests ask them one by one.
        auto alternatives = detail::top_level_alternatives(rewritten);
        if (alternatives.size() > 1) {
            if (alternatives.size() > m_alternatives.size())
                std::abort();
            for (const auto& alternative : alternatives) {
                m_openings[m_alternative_count] = opening_word(alternative);
                m_alternatives[m_alternative_count++] = compile(alternative);
            }
        }
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool present(std::string_view text) const
    {
        if (!holds_what_matches(text, 0))
            return false;
        if (keywords_apply(text)) {
            if (!holds_inside(text, 0))
                return false;
            if (m_anchored)
                return at_keywords(text, 0, false).has_value();
            if (m_keywords.next(text, 0) == std::string_view::npos)
                return false;
            return search_present(text, 0, true);
        }
        return search_present(text, 0);
    }

    std::optional<Match> first(std::string_view text, size_t from = 0) const
    {
        return first(text, from, keywords_apply(text));
    }

private:
    bool keywords_apply(std::string_view text) const { return !m_keywords.empty() && !detail::folds_into_ascii(text); }

    // Whether one of the literals every match holds stands at or after `from`.
    bool holds_inside(std::string_view text, size_t from) const
    {
        return m_inside.empty() || m_inside.next(text, from) != std::string_view::npos;
    }

    bool holds_what_matches(std::string_view text, size_t from) const
    {
        return m_holds != Holds::digit || next_digit(text, from) != std::string_view::npos;
    }

    // `keyworded`: whether keywords_apply(text), which reads the whole text, so a caller asking for
    // match after match works it out once.
    // `digit_known`: the caller knows a digit stands at or after `from`.
    std::optional<Match> first(std::string_view text, size_t from, bool keyworded, bool digit_known = false) const
    {
        if (!digit_known && !holds_what_matches(text, from))
            return std::nullopt;
        if (keyworded) {
            if (m_anchored)
                return at_keywords(text, from, true);
            if (m_keywords.next(text, from) == std::string_view::npos)
                return std::nullopt;
        }
        int count = run(m_code, text, from);
        if (count <= 0)
            return std::nullopt;
        return read_match(text, count);
    }

    // The leftmost match from `from`, trying only the places a match can start: where a keyword
    // starts, or the character before it. Each try is anchored, so a long text with a few keywords
    // is not rescanned; where they crowd, one search from the current keyword costs less than a
    // call for each.
    std::optional<Match> at_keywords(std::string_view text, size_t from, bool groups) const
    {
        auto answer = [&](int count) -> std::optional<Match> {
            if (count <= 0)
                return std::nullopt;
            return groups ? read_match(text, count) : Match {};
        };
        // Every return gives this one, which is then built where the caller takes it: a match read
        // without the engine is not copied out.
        std::optional<Match> found;
        int tries = 0;
        DigitWithin near_digit(text, m_reach);
        for (size_t at = m_keywords.next(text, from); at != std::string_view::npos; at = m_keywords.next(text, at + 1)) {
            size_t start = at;
            if (m_lead == detail::KeywordLead::CharBefore && at > from) {
                // The character before must be no ASCII letter or digit; a match at the keyword
                // itself, after a line feed, is found from that line feed as well.
                start = previous_character(text, at);
                unsigned char before = static_cast<unsigned char>(text[start]);
                if (before < 0x80 && (is_letter(static_cast<char>(before)) || is_digit(static_cast<char>(before))))
                    continue;
            }
            // A keyword whose next digit lies beyond what a match can hold before its number has no
            // match there, nor a try: "Move stops to" repeated with one price at the end.
            if (m_reach > 0 && !near_digit.at(at)) {
                // Nor do the keywords before the next digit comes near: they are passed over.
                size_t near = near_digit.next_near(at);
                if (near == std::string_view::npos)
                    return found;
                at = near - 1;
                continue;
            }
            if (m_quick) {
                // A place read without the engine costs no engine call, nor a try.
                Match& quick = found.emplace();
                Quick reading = m_quick(text, start, quick);
                if (reading == Quick::found) {
                    if (!groups)
                        quick = Match {};
                    return found;
                }
                found.reset();
                if (reading == Quick::none)
                    continue;
            }
            if (++tries > max_anchored_tries) {
                if (!groups) {
                    if (search_present(text, start))
                        found.emplace();
                    return found;
                }
                found = answer(run(m_code, text, start));
                return found;
            }
            found = answer(run(m_anchored, text, start));
            if (found)
                return found;
        }
        return found;
    }

    // `openings`: whether an alternative whose opening word the text lacks may be passed over; only
    // where keywords apply, as no letter beyond ASCII then matches an ASCII one.
    bool search_present(std::string_view text, size_t from, bool openings = false) const
    {
        if (m_alternative_count == 0)
            return run(m_code, text, from) > 0;
        // Whether the text holds each opening word, read once for the alternatives that share it.
        std::array<bool, 8> held {};
        for (size_t k = 0; k < m_alternative_count; ++k) {
            if (openings && !m_openings[k].empty()) {
                size_t same = 0;
                while (m_openings[same] != m_openings[k])
                    ++same;
                if (same == k)
                    held[k] = holds_opening(text.substr(from), m_openings[k]);
                else
                    held[k] = held[same];
                if (!held[k])
                    continue;
            }
            if (run(m_alternatives[k], text, from) > 0)
                return true;
        }
        return false;
    }

    Match read_match(std::string_view text, int count) const
    {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch().data);
        Match match;
        match.start = ovector[0];
        match.end = ovector[1];
        for (size_t i = 0; i < match.groups.size() && i < static_cast<size_t>(count); ++i) {
            if (ovector[2 * i] != PCRE2_UNSET)
                match.groups[i] = text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
        }
        return match;
    }

public:
    // Calls f with each successive non-overlapping match from `from` until f returns false.
    template<typename F>
    void each(std::string_view text, F&& f, size_t from = 0) const
    {
        // Whether keywords apply reads the whole text: asked once, not for each match.
        bool keyworded = keywords_apply(text);
        // Where the next digit stands: a long run of matches without one after them is not read
        // to its end for each.
        bool digits = m_holds == Holds::digit;
        size_t digit = digits ? next_digit(text, from) : 0;
        while (from <= text.size()) {
            if (digits && digit != std::string_view::npos && digit < from)
                digit = next_digit(text, from);
            if (digits && digit == std::string_view::npos)
                return;
            auto match = first(text, from, keyworded, digits);
            if (!match || !f(*match))
                return;
            from = match->end;
            if (match->end == match->start) {
                if (from == text.size())
                    return;
                // Step over one whole character so the next search starts on a boundary.
                ++from;
                while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
                    ++from;
            }
        }
    }

private:
    pcre2_code* compile(const std::string& written, uint32_t options = 0) const
    {
        std::string text = with_unicode_spaces(written);
        pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
            PCRE2_UTF | PCRE2_UCP | options, &error, &offset, compile_context);
        pcre2_compile_context_free(compile_context);
        if (!code) {
            // The patterns are fixed texts; failing to compile one is a defect of this program.
            std::abort();
        }
        if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0)
            log::warn(log_target, "signal pattern runs without JIT", {{"pattern", m_name}});
        return code;
    }

    // The number of groups set plus one on a match, 0 on no match. A limit hit counts as no
    // match: chat text must never hold up the parser.
    int run(pcre2_code* code, std::string_view text, size_t from) const
    {
        Scratch& s = scratch();
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
            PCRE2_NO_UTF_CHECK, s.data, s.context);
        if (rc == 0)
            return static_cast<int>(max_groups + 1);
        if (rc > 0)
            return rc;
        if (rc != PCRE2_ERROR_NOMATCH) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            log::debug(log_target, "signal pattern gave up; treated as no match",
                {{"pattern", m_name}, {"error", std::string_view(reinterpret_cast<const char*>(message))},
                    {"length", static_cast<std::uint64_t>(text.size())}});
        }
        return 0;
    }

    std::string_view m_name;
    Keywords m_keywords;
    Keywords m_inside;
    detail::KeywordLead m_lead;
    Holds m_holds;
    // Reads the place of a keyword where the engine's call would cost more than the match.
    QuickReading m_quick;
    // For a pattern whose matches hold a digit: how many bytes other than blanks, '-' and bytes
    // beyond ASCII a match holds at most from its keyword to the first digit there; 0 for no bound.
    size_t m_reach;
    // Compiled code lives as long as the process; the pointers are kept in the object itself so
    // nothing is freed while another thread could still be matching during exit.
    pcre2_code* m_code = nullptr;
    pcre2_code* m_anchored = nullptr;
    std::array<pcre2_code*, 8> m_alternatives {};
    // For each alternative, the word every match of it opens with, blank after it; empty for none.
    std::array<std::string, 8> m_openings {};
    size_t m_alternative_count = 0;
};

// A level a stop or a target leaves, named before the new one ("2330 -> 2345", "from 2330 to 2345",
// "2330 to BE"), is passed over: read as the level moved to, the move would leave it where it was.
#define TESSARINE_LEVEL_LEFT R"re((?:FROM\s+)?[0-9]+(?:\.[0-9]+)?\s*)re"
// Before a new price it is left by "to" or an arrow.
#define TESSARINE_LEVEL_LEFT_FOR_PRICE R"re((?:)re" TESSARINE_LEVEL_LEFT R"re((?:TO|-->|->|=>|→|>>)\s*(?=[0-9]))?)re"

// The patterns as written; each is rewritten with possessive loops when compiled.
constexpr std::array<detail::PatternSource, 18> pattern_table = {{
    // Pairs written apart ("XAU / USD", "EUR USD") become one instrument name.
    { "PAIR_JOIN_PATTERN", R"re((?i)\b(XAU|XAG|XPT|XPD|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH|XRP)[ \t]*[/\\][ \t]*([A-Z]{3})\b|\b(XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|BTC|ETH)[ \t]+(USD|JPY|CHF|CAD|AUD|NZD|GBP|EUR|USDT)\b)re", {},
        "XAU|XAG|XPT|XPD|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH|XRP", detail::KeywordLead::AtKeyword },
    { "SYMBOL_TOKEN_PATTERN", R"re([A-Z][A-Z0-9._-]{1,14})re" },
    // A take-profit index digit, written with "#" before it or not, counts as the index only when
    // no further digit follows it, so "TP2350" is a level of 2350 and not level 2 at 350.
    // "STOP-LOSS", "STOPLOS" (a common slip), "STP LOSS" and a bare "STOP" label the stop loss as well, and
    // "TAKE-PROFIT" and "BOOK PROFIT" the target, as booking, taking or securing the profit at a
    // price does ("Taking profits at 2360"). "At" may join a label to its value ("SL at 2330"):
    // group 2 holds it then.
    { "LABELLED_LEVEL_PATTERN", R"re((?im)(?:^|[^A-Z0-9])(ENTRY|ENTRIES|PRICE|OPEN|SL|S/L|STO?P[\s\-]*LOSS?|STOP|STP|TP(?:\s*#?\s*[1-9](?![0-9.,]))?|T/P|TAKE[\s\-]*PROFIT(?:\s*#?\s*[1-9](?![0-9.,]))?|(?:BOOK(?:ING)?|TAKING|SECUR(?:E|ING))[\s\-]*PROFITS?|TARGET(?:\s*#?\s*[1-9](?![0-9.,]))?)\s*(?:PRICE|ZONE|LEVEL)?\s*(?:(AT)(?![A-Z0-9])\s*)?[:=@\-]?\s*([0-9]+(?:\.[0-9]+)?)(?:\s*(PIPS?|POINTS?))?)re", {},
        "ENTR|PRICE|OPEN|SL|S/L|STOP|STP|TP|T/P|TAK|BOOK|SECUR|TARGET", detail::KeywordLead::CharBefore },
    { "TAKE_PROFIT_LIST_PATTERN", R"re((?i)(?:TP|TAKE[\s\-]*PROFIT|TARGET)S?[1-9]?\s*[:=@\-]?\s*((?:[0-9]+(?:\.[0-9]+)?\s*[,/]\s*)+[0-9]+(?:\.[0-9]+)?))re", {},
        "TP|TAKE|TARGET", detail::KeywordLead::AtKeyword },
    { "AT_PRICE_PATTERN", R"re((?i)(?:\bAT\b|@)\s*[:=]?\s*([0-9]+(?:\.[0-9]+)?))re", {},
        "AT|@", detail::KeywordLead::AtKeyword },
    // "BUY" followed by "STOP LOSS" names the side and then the stop loss, not a stop order. "STP"
    // is the stop order in short ("BUY STP GOLD @ 2340"), unless a loss or a limit follows it; an
    // instrument starting with "L" may ("BUY STP LTCUSD @ 80"). "LMT" is the limit order in short.
    { "PENDING_ORDER_PATTERN", R"re(\b(BUY|SELL)\s*(LIMIT|LMT|STOP(?![\s\-]*LOS)|STP(?![\s\-_]*L(?:OS|IM|MT)))\b)re", {},
        "BUY|SELL", detail::KeywordLead::AtKeyword },
    // Only asked whether it matches anywhere. A number can match only from the start of its run
    // of digits and its sign and spaces change nothing about whether it matches, so the test
    // starts at run starts and does not rescan a long run from every position in it.
    { "RESULT_PATTERN", R"re((?i)\b(HIT|REACHED|SMASHED|CONGRAT\w*|RESULTS?|RUNNING|SECURED|BANKED|CLOSED|WEEKLY|MONTHLY|ACCURACY|WIN\s*RATE|PROFIT\s+TODAY)\b|[+\-]?\s*[0-9]+(?:\.[0-9]+)?\s*(PIPS?|POINTS?)\b)re",
        R"re((?i)\b(HIT|REACHED|SMASHED|CONGRAT\w*|RESULTS?|RUNNING|SECURED|BANKED|CLOSED|WEEKLY|MONTHLY|ACCURACY|WIN\s*RATE|PROFIT\s+TODAY)\b|(?<![0-9])[0-9]+(?:\.[0-9]+)?\s*(PIPS?|POINTS?)\b)re",
        "HIT|REACHED|SMASHED|CONGRAT|RESULT|RUNNING|SECURED|BANKED|CLOSED|WEEKLY|MONTHLY|ACCURACY|WIN|PROFIT|PIP|POINT", detail::KeywordLead::Inside },
    { "PROMOTION_PATTERN", R"re((?i)HTTPS?://|WWW\.|T\.ME/|\b(SUBSCRIBE|JOIN\s+(US|OUR|THE)|VIP\s+(CHANNEL|ACCESS|SIGNALS?|MEMBERSHIP)|SIGN\s*UP|FREE\s+TRIAL|DM\s+ME|CONTACT\s+ME|PROMO\s*CODE|REFERRAL)\b)re", {},
        "HTTP|WWW.|T.ME/|SUBSCRIBE|JOIN|VIP|SIGN|FREE|DM|CONTACT|PROMO|REFERRAL", detail::KeywordLead::AtKeyword },
    { "CLOSE_ALL_PATTERN", R"re((?i)\b(CLOSE|EXIT)\s+(ALL|EVERYTHING)\b|\bFLAT\s+ALL\b|\bCLOSE\s+ALL\s+TRADES?\b)re", {},
        "CLOSE|EXIT|FLAT", detail::KeywordLead::AtKeyword, "ALL|EVERYTHING" },
    { "CANCEL_PATTERN", R"re((?i)\bCANCEL(\s+(THE\s+|ALL\s+)?(ORDER|ORDERS|PENDING|LIMIT|LIMITS|SETUP|TRADE|SIGNAL))?\b|\bDELETE\s+(ALL\s+)?(PENDING|LIMIT|ORDER)S?\b|\bSETUP\s+(IS\s+)?(INVALID|CANCELLED|CANCELED)\b|\bNO\s+LONGER\s+VALID\b|\bIGNORE\s+(THIS|THE)\s+SIGNAL\b)re", {},
        "CANCEL|DELETE|SETUP|NO|IGNORE", detail::KeywordLead::AtKeyword, "CANCEL|DELETE|SETUP|LONGER|IGNORE" },
    // "SL BE" and "move to BE" are the stop to break-even only where the clause ends after them or a
    // word of when or of what follows: "SL be careful" and "move to be honest" are chatter, and "SL
    // BE?" asks as "BE?" does. Stops in the plural move as one does ("Stops to BE", "Moving SLs to
    // BE"). The text is upper case by now, so "SL to be honest" and "SL to BE honest" read alike:
    // "to BE" before an ordinary word is the verb ("to be honest", "to be careful") and moves
    // nothing, and only the words that may follow the move (a word of when, "and", "for", "on",
    // "except", an instrument or a target) or no word at all leave it the stop to break-even. A stop
    // "put" there is moved there ("Put SL on BE"), and after a verb an arrow leads break-even as "to"
    // does ("Move SL -> BE", "Move SL --> BE"), the level the stop leaves passed over ("Move SL 2330 to
    // BE"). After a verb a bare target label follows the move too ("Move SL to BE TP 2370").
    { "BREAK_EVEN_PATTERN", R"re((?i)\bBREAK\s?EVEN\b|\b(SLS?|STOPS|STOP[\s\-]*LOSS(?:ES)?|STOPLOSS(?:ES)?)\s*(?:(?:ON|FOR|OF)\s+(?:THE\s+)?(?:REST|REMAINING|REMAINDER|RUNNERS?|OTHERS?)(?:\s+(?:POSITIONS?|TRADES?|LOTS?|HALF))?\s+|(?:ON|FOR)\s+(?:GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|(?:XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|JPY|BTC|ETH)(?:USDT|USD|EUR|GBP|JPY|CHF|CAD|AUD|NZD))(?:[._-][A-Z0-9]{1,4})?\s+)?(?:(?:HAS\s+BEEN\s+|IS\s+|WAS\s+)?(?:MOVED|CHANGED|ADJUSTED|SHIFTED)\s+)?(TO|AT|@)\s*(BE(?=[^\S\n]*(?:\n|\z|[^A-Z\s]|(?:NOW|ASAP|IMMEDIATELY|PLEASE|PLS|PLZ|AND|ON|FOR|AFTER|AT|WHEN|ONCE|IF|THEN|TOO|ALSO|HERE|GUYS|ALL|EXCEPT|EXCLUDING|GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|[A-Z]*[0-9][A-Z0-9]*|(?:XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|JPY|BTC|ETH)(?:USDT|USD|EUR|GBP|JPY|CHF|CAD|AUD|NZD))\b))|ENTRY|BREAK\s?EVEN|ENTRY\s+PRICE)\b|\b(?:MOV(?:E|ING)|PUT)\s+(THE\s+|YOUR\s+)?(SLS?|STOP[\s\-]*LOSS(?:ES)?|STOPLOSS(?:ES)?|STOPS?)\s+(?:(?:ON|FOR|OF)\s+(?:THE\s+)?(?:REST|REMAINING|REMAINDER|RUNNERS?|OTHERS?)(?:\s+(?:POSITIONS?|TRADES?|LOTS?|HALF))?\s+|(?:ON|FOR)\s+(?:GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|(?:XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|JPY|BTC|ETH)(?:USDT|USD|EUR|GBP|JPY|CHF|CAD|AUD|NZD))(?:[._-][A-Z0-9]{1,4})?\s+)?(?:)re" TESSARINE_LEVEL_LEFT R"re((?=TO|-->|->|=>|→))?(TO|AT|ON|-->|->|=>|→)\s+(BE(?=[^\S\n]*(?:\n|\z|[^A-Z\s]|(?:NOW|ASAP|IMMEDIATELY|PLEASE|PLS|PLZ|AND|ON|FOR|AFTER|AT|WHEN|ONCE|IF|THEN|TOO|ALSO|HERE|GUYS|ALL|EXCEPT|EXCLUDING|TP|TARGET|GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|[A-Z]*[0-9][A-Z0-9]*|(?:XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|JPY|BTC|ETH)(?:USDT|USD|EUR|GBP|JPY|CHF|CAD|AUD|NZD))\b))|ENTRY|BREAK\s?EVEN)\b|\bSET\s+BE\b|\b(?:SL|STOP[\s\-]*LOSS|STOPLOSS|MOVE\s+TO)\s*[:=\-]?\s*BE(?=[^\S\n]*(?:\n|\z|[^A-Z0-9\s?]|(?:NOW|ASAP|IMMEDIATELY|PLEASE|PLS|PLZ|AND|ON|FOR|AFTER|AT|WHEN|ONCE|IF|EXCEPT|EXCLUDING)\b))|\bRISK[\s-]*FREE\b|\bZERO\s+RISK\b)re", {},
        "BREAK|SL|STOP|MOV|PUT|SET|RISK|ZERO", detail::KeywordLead::AtKeyword, "BE|ENTRY|BREAK|RISK" },
    // A bare "STOP" only after a verb that moves one: "set stop 2340" in an entry post states
    // its stop loss. The stop may be that of the part left ("move SL on the rest to 2340") or of an
    // instrument named there, in either pattern ("Move SL on GOLD to 2340", "Move SL for EURUSD to
    // BE"), its broker's suffix with it ("Move SL on GOLD.m to 2340"), and stops in the plural move
    // as one does ("Move stops to 2345", "Move all stops to 2345").
    // Without a verb the stop goes "to" its price ("SL to 2345"), as to break-even ("SL to BE"), or
    // from the level it leaves ("SL 2330 -> 2345"); after one an arrow leads the price as "to" does
    // ("Move SL -> 2345", "Move SL --> 2345"), and a stop "put" on or at a price is moved there ("Put
    // SL on 2345"); a number "on" that counts trades or a share ("Move SL on 2 trades to 2345", "on
    // 1/2") or ranks one ("Put SL on 2nd entry") is no price, nor, without a verb, one that counts
    // ("SL 2 to 3 times"). The level the stop leaves is passed over ("Move SL 2330 -> 2345", "Move
    // SL from 2330 to 2345").
    { "MOVE_STOP_PATTERN", R"re((?i)\b(?:(?:MOVE|MOVING|UPDATE|CHANGE|SET|TRAIL|NEW|ADJUST|PUT)\s+(?:THE\s+|YOUR\s+|ALL\s+(?:THE\s+|YOUR\s+)?)?(?:SLS?|S/L|STOP[\s\-]*LOSS(?:ES)?|STOPLOSS(?:ES)?)|(?:MOVE|MOVING|CHANGE|TRAIL|ADJUST)\s+(?:THE\s+|YOUR\s+|ALL\s+(?:THE\s+|YOUR\s+)?)?STOPS?|(?:SLS?|S/L|STOP[\s\-]*LOSS(?:ES)?|STOPLOSS(?:ES)?|STOPS?)(?=\s+(?:[0-9]+(?:\.[0-9]+)?\s*(?:TO|-->|->|=>|→|>>)|TO)\s*[0-9]+(?:\.[0-9]+)?(?![0-9]|\.[0-9]|\s*(?:[%/]|(?:TRADES?|POSITIONS?|LOTS?|ORDERS?|ENTRIES|TIMES|PIPS?|POINTS?|PERCENT|PCT)\b))))\s*(?:(?:ON|FOR|OF)\s+(?:THE\s+)?(?:REST|REMAINING|REMAINDER|RUNNERS?|OTHERS?)(?:\s+(?:POSITIONS?|TRADES?|LOTS?|HALF))?\s+|(?:ON|FOR)\s+(?:GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|(?:XAU|XAG|EUR|GBP|AUD|NZD|USD|CAD|CHF|JPY|BTC|ETH)(?:USDT|USD|EUR|GBP|JPY|CHF|CAD|AUD|NZD))(?:[._-][A-Z0-9]{1,4})?\s+)?)re" TESSARINE_LEVEL_LEFT_FOR_PRICE R"re((?:TO|AT|ON(?!\s*[0-9]+(?:\.[0-9]+)?\s*(?:[%/]|(?:ST|ND|RD|TH|TRADES?|POSITIONS?|LOTS?|ORDERS?|ENTRIES|OF|PERCENT|PCT)\b))|@|:|=|-->|->|=>|→)?\s*([0-9]+(?:\.[0-9]+)?))re", {},
        "MOV|UPDATE|CHANGE|SET|TRAIL|NEW|ADJUST|PUT|SL|S/L|STOP", detail::KeywordLead::AtKeyword },
    // The level a target leaves is passed over as a stop's is ("Move TP 2360 to 2370"), and an arrow
    // leads the price as it does the stop's ("Move TP -> 2370").
    { "SET_TARGET_PATTERN", R"re((?i)\b(?:MOVE|UPDATE|CHANGE|SET|EXTEND|NEW)\s+(?:THE\s+|YOUR\s+)?(?:TP|T/P|TAKE\s*PROFIT|TARGET)\s*([1-9](?![0-9]))?\s*)re" TESSARINE_LEVEL_LEFT_FOR_PRICE R"re((?:TO|AT|@|:|=|-->|->|=>)?\s*([0-9]+(?:\.[0-9]+)?))re", {},
        "MOVE|UPDATE|CHANGE|SET|EXTEND|NEW", detail::KeywordLead::AtKeyword },
    // Partials announced as being taken close the configured share as the instruction does
    // ("Securing partial profits", "Taking partials").
    // An instrument may stand between the close and its share ("Close GBPJPY half", "Close GOLD.m
    // partially", "Close UJ half", "Close BTC half"), by another of its names too ("Close NIKKEI
    // half", "Close SPX 1/2"); any other word there may be something else ("Close before half time").
    { "PARTIAL_CLOSE_PATTERN", R"re((?i)\b(CLOSE|CLOSING|TAKE|TAKING|SECURE|SECURING|BOOK|BOOKING|COLLECT)\s+(HALF|PARTIALS?)\b|\bHALF\s+CLOSE\b|\bPARTIAL\s+CLOSE\b|\b(?:CLOS(?:E|ING)\s+(?:ALL\s+)?(?:[A-Z][A-Z0-9._-]*\s+)?|(?:TAKE|SECURE|BOOK|BOOKING)\s+)([0-9]{1,3})\s*(?:%|PERCENT\b|PCT\b)(?!\s*RISK)|\bCLOSE\s+(?:(?:(?:XAU|XAG|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH)[A-Z]{3,7}|[A-Z]{2,5}[0-9][A-Z0-9]*|GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|USOIL|UKOIL|XTIUSD|XBRUSD|USTEC|NDX|SPX|FTSE|NIKKEI|DJI|GU|UJ|GJ|EJ|BTC|ETH|XRP|LTC)(?:[._-][A-Z0-9]+)?\s+)?([1-9])\s*/\s*([1-9])\b|\bCLOSE\s+(?:(?:A|ONE|TWO|THREE|[1-3])\s+)?(HALF|PARTIALS?|QUARTERS?|THIRDS?|SOME|PART)\b|\bCLOSE\s+(?:(?:XAU|XAG|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH)[A-Z]{3,7}|[A-Z]{2,5}[0-9][A-Z0-9]*|GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|USOIL|UKOIL|XTIUSD|XBRUSD|USTEC|NDX|SPX|FTSE|NIKKEI|DJI|GU|UJ|GJ|EJ|BTC|ETH|XRP|LTC)(?:[._-][A-Z0-9]+)?\s+(?:HALF|PARTIALLY)\b)re", {},
        "CLOS|TAK|SECUR|BOOK|COLLECT|HALF|PARTIAL", detail::KeywordLead::AtKeyword,
        "HALF|PART|%|PERCENT|PCT|/|QUARTER|THIRD|SOME" },
    // Only asked whether it matches anywhere. A line start followed by blank lines needs no
    // rescan from every line, and "end of line after blanks" is checked without trying every
    // split of a long blank run between the loops around the optional words. Booking, taking or
    // securing the profit "now" closes, and "some" of it the configured share; "take profit at
    // 2360" names a target.
    { "CLOSE_PATTERN", R"re((?im)^\s*(?:(?:PLEASE|PLS|PLZ|KINDLY)\s+)?(?:CLOSE|EXIT)\b|\bCLOSE\s+(NOW|IT|THIS|THE\s+)?(TRADE|POSITION|ORDER|SIGNAL)?S?\s*$|\bCLOSE\s+(NOW|IT|THIS)\b|\bCLOSE\s+(THE\s+)?(TRADE|POSITION)S?\b|\bEXIT\s+(NOW|TRADE|POSITION)\b|\bMANUAL\s+CLOSE\b|\bCLOSE\s+MANUALLY\b|\b(?:BOOK(?:ING)?|TAK(?:E|ING)|SECUR(?:E|ING))\s+(?:THE\s+|YOUR\s+|SOME\s+)?PROFITS?\s+NOW\b)re",
        R"re((?im)^[^\S\n]*+(?:(?:PLEASE|PLS|PLZ|KINDLY)[^\S\n]++)?(?:CLOSE|EXIT)\b|\bCLOSE(?:\s[^\S\n]*+(?:\n|\z)|\s++THE\s[^\S\n]*+(?:\n|\z)|\s++(?:(?:NOW|IT|THIS)(?:TRADE|POSITION|ORDER|SIGNAL)?S?|THE\s++(?:(?:TRADE|POSITION|ORDER|SIGNAL)S?|S)|(?:TRADE|POSITION|ORDER|SIGNAL)S?|S)[^\S\n]*+(?:\n|\z))|\bCLOSE\s+(NOW|IT|THIS)\b|\bCLOSE\s+(THE\s+)?(TRADE|POSITION)S?\b|\bEXIT\s+(NOW|TRADE|POSITION)\b|\bMANUAL\s+CLOSE\b|\bCLOSE\s+MANUALLY\b|\b(?:BOOK(?:ING)?|TAK(?:E|ING)|SECUR(?:E|ING))\s+(?:THE\s+|YOUR\s+|SOME\s+)?PROFITS?\s+NOW\b)re",
        "CLOSE|EXIT|MANUAL|BOOK|TAK|SECUR", detail::KeywordLead::Inside },
    // Taking, securing or booking a percentage closes that part; taking a percentage of risk does not.
    { "CLOSE_PERCENT_PATTERN", R"re((?i)\b(?:CLOS(?:E|ING)\s+(?:ALL\s+)?(?:[A-Z][A-Z0-9._-]*\s+)?|(?:TAKE|SECURE|BOOK|BOOKING)\s+)([0-9]{1,3})\s*(?:%|PERCENT\b|PCT\b)(?!\s*RISK))re", {},
        "CLOS|TAKE|SECURE|BOOK", detail::KeywordLead::AtKeyword },
    { "CLOSE_FRACTION_PATTERN", R"re((?i)\bCLOSE\s+(?:(?:(?:XAU|XAG|EUR|GBP|USD|AUD|NZD|CAD|CHF|JPY|BTC|ETH)[A-Z]{3,7}|[A-Z]{2,5}[0-9][A-Z0-9]*|GOLD|SILVER|OIL|WTI|DAX|DOW|BRENT|NASDAQ|USOIL|UKOIL|XTIUSD|XBRUSD|USTEC|NDX|SPX|FTSE|NIKKEI|DJI|GU|UJ|GJ|EJ|BTC|ETH|XRP|LTC)(?:[._-][A-Z0-9]+)?\s+)?([1-9])\s*/\s*([1-9])\b)re", {},
        "CLOSE", detail::KeywordLead::AtKeyword },
    // A stop the provider reports having moved ("SL moved to 2345") is moved on the copies too.
    // Group 1: the new stop price.
    { "REPORTED_STOP_PATTERN", R"re((?i)\b(?:SL|S/L|STOP[\s\-]*LOSS|STOPLOSS|STOP)\s+(?:HAS\s+BEEN\s+|IS\s+|WAS\s+)?(?:MOVED|CHANGED|ADJUSTED|UPDATED|RAISED|LOWERED|TRAILED|SHIFTED)\s*(?:TO|AT|@|:|=)?\s*([0-9]+(?:\.[0-9]+)?))re", {},
        "MOVED|CHANGED|ADJUSTED|UPDATED|RAISED|LOWERED|TRAILED|SHIFTED", detail::KeywordLead::Inside },
}};
#undef TESSARINE_LEVEL_LEFT_FOR_PRICE
#undef TESSARINE_LEVEL_LEFT

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where a price the patterns read from `at` ends: digits, and a point with digits after it. Inlined,
// as the quick readings are: called, it cost more than it reads.
[[gnu::always_inline]] inline size_t price_end(std::string_view text, size_t at)
{
    while (at < text.size() && is_digit(text[at]))
        ++at;
    if (at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1])) {
        at += 2;
        while (at < text.size() && is_digit(text[at]))
            ++at;
    }
    return at;
}

// What the bytes before a keyword say of a match there for a pattern each of whose alternatives
// opens with a word boundary and a letter: none after an ASCII word character, unknown after a
// byte beyond ASCII (only the engine knows), found where a word may start.
Quick word_start(std::string_view text, size_t at)
{
    if (at == 0)
        return Quick::found;
    char before = text[at - 1];
    if (static_cast<unsigned char>(before) >= 0x80)
        return Quick::unknown;
    return is_letter(before) || is_digit(before) || before == '_' ? Quick::none : Quick::found;
}

// The "at" price pattern read at its keyword where the text around is ASCII: "AT" as a word or
// "@", blanks, perhaps ":" or "=", blanks, then digits with a fraction perhaps. A long line of
// prices joined by "at" asks this at each of them. Any byte beyond ASCII where the pattern reads
// a word boundary or a blank is left to the engine, which knows what it is.
Quick read_at_price(std::string_view text, size_t at, Match& match)
{
    auto word_char = [](char c) { return is_letter(c) || is_digit(c) || c == '_'; };
    auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    size_t i = at + 1;
    if (text[at] != '@') {
        if (Quick start = word_start(text, at); start != Quick::found)
            return start;
        i = at + 2;
        if (i < text.size() && beyond_ascii(text[i]))
            return Quick::unknown;
        if (i < text.size() && word_char(text[i]))
            return Quick::none;
    }
    auto blanks = [&](size_t from) {
        while (from < text.size() && is_ascii_space(text[from]))
            ++from;
        return from;
    };
    i = blanks(i);
    if (i < text.size() && (text[i] == ':' || text[i] == '='))
        i = blanks(i + 1);
    if (i < text.size() && beyond_ascii(text[i]))
        return Quick::unknown;
    if (i == text.size() || !is_digit(text[i]))
        return Quick::none;
    size_t end = price_end(text, i);
    match.start = at;
    match.end = end;
    // Both lie inside the text: views made in place, without the library's bounds check.
    match.groups[0] = std::string_view(text.data() + at, end - at);
    match.groups[1] = std::string_view(text.data() + i, end - i);
    return Quick::found;
}

// The pending order pattern read at its keyword, the side word: no match where the next word after
// its blanks opens with neither "L" nor "S" ("BUY GOLD", "SELL NOW"), as most entries read. A byte
// beyond ASCII there is left to the engine, which may read it as a blank.
Quick read_pending_order(std::string_view text, size_t at, Match&)
{
    size_t next = at + (text[at] == 'B' ? std::string_view("BUY").size() : std::string_view("SELL").size());
    while (next < text.size() && is_ascii_space(text[next]))
        ++next;
    if (next < text.size() && (static_cast<unsigned char>(text[next]) >= 0x80 || text[next] == 'L' || text[next] == 'S'))
        return Quick::unknown;
    return Quick::none;
}

// The stop move pattern read at a keyword "SL": with no verb before it, the stop moves only "to" a
// price, perhaps from the level it leaves ("SL to 2345", "SL 2330 -> 2345"). An entry's own stop
// ("SL 2330", "SL: 2330") has no match there, told without the engine. Anything that may still
// lead to "to" or an arrow, and any byte beyond ASCII, is left to it.
Quick read_stop_label(std::string_view text, size_t at, Match&)
{
    if (!text.substr(at).starts_with("SL"))
        return Quick::unknown;
    auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    size_t i = at + 2;
    if (i < text.size() && (text[i] == 'S' || text[i] == 's'))
        ++i;
    auto blanks = [&](size_t from) {
        while (from < text.size() && is_ascii_space(text[from]))
            ++from;
        return from;
    };
    // "To" in any case, or an arrow ("-->", "->", "=>", ">>"); "→" is among the bytes beyond ASCII.
    // Told by the bytes alone: asked at every label of a long line of them.
    auto leads_price = [text](size_t from) {
        char next = from + 1 < text.size() ? text[from + 1] : '\0';
        switch (text[from]) {
        case 'T':
        case 't':
            return (next & ~0x20) == 'O';
        case '-':
            return next == '>' || (next == '-' && from + 2 < text.size() && text[from + 2] == '>');
        case '=':
        case '>':
            return next == '>';
        default:
            return false;
        }
    };
    size_t next = blanks(i);
    if (next < text.size() && beyond_ascii(text[next]))
        return Quick::unknown;
    if (next == i || next == text.size())
        return Quick::none;
    if (leads_price(next))
        return Quick::unknown;
    if (!is_digit(text[next]))
        return Quick::none;
    size_t after = blanks(price_end(text, next));
    if (after < text.size() && (beyond_ascii(text[after]) || leads_price(after)))
        return Quick::unknown;
    return Quick::none;
}

// The pair-joining pattern read at its keyword, a currency code, as far as the bytes beside it
// settle it: a word character before it, or anything but a blank, a slash or a backslash after
// it, leaves no match there ("EURUSD", "EUR,"). A long text naming many pairs written as one would
// otherwise ask the engine at each code and then search the rest.
Quick read_pair_join(std::string_view text, size_t at, Match&)
{
    if (Quick start = word_start(text, at); start != Quick::found)
        return start;
    // Every keyword is a code of three ASCII letters, which the pattern's codes take whole.
    size_t after = at + 3;
    if (after >= text.size())
        return Quick::none;
    char c = text[after];
    return c == ' ' || c == '\t' || c == '/' || c == '\\' ? Quick::unknown : Quick::none;
}

// What the bytes from `word_end` say of the blanks and the word a pattern needs after a keyword:
// none when an ASCII byte other than a blank follows it, or when the next word opens with an ASCII
// byte not among `firsts`; any other byte beyond ASCII is left to the engine.
Quick blank_then(std::string_view text, size_t word_end, std::string_view firsts)
{
    if (word_end == text.size())
        return Quick::none;
    size_t i = word_end;
    while (i < text.size() && is_ascii_space(text[i]))
        ++i;
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80)
        return Quick::unknown;
    if (i == word_end || i == text.size())
        return Quick::none;
    char first = static_cast<char>(text[i] & ~0x20); // the pattern ignores case
    return firsts.find(first) == std::string_view::npos ? Quick::none : Quick::unknown;
}

// The close-all pattern at "CLOSE", "EXIT" or "FLAT": each is followed by blanks and "ALL" or
// "EVERYTHING". "CLOSED", "CLOSE NOW" and "EXITED" are ruled out without the engine.
Quick read_close_all(std::string_view text, size_t at, Match&)
{
    if (Quick start = word_start(text, at); start != Quick::found)
        return start;
    size_t length = text.substr(at).starts_with("CLOSE") ? 5 : 4;
    return blank_then(text, at + length, "AE");
}

// The cancel pattern at "NO" when it is no word "NO" ("NOW", "NOT", "NONE"): only "NO LONGER VALID"
// opens with it. Its other keywords are left to the engine.
Quick read_cancel(std::string_view text, size_t at, Match&)
{
    if (Quick start = word_start(text, at); start != Quick::found)
        return start;
    if (!text.substr(at).starts_with("NO"))
        return Quick::unknown;
    return blank_then(text, at + 2, "L");
}

// The ASCII letters from `at` on, upper-cased, as many as fit; empty where there are more.
std::string_view upper_letters(std::string_view text, size_t at, std::array<char, 16>& out)
{
    size_t n = 0;
    for (; at + n < text.size() && is_letter(text[at + n]); ++n) {
        if (n == out.size())
            return {};
        out[n] = static_cast<char>(text[at + n] & ~0x20);
    }
    return { out.data(), n };
}

// The partial-close pattern at its keyword, as far as the words there settle it. Every
// alternative opens with a word of its own followed by blanks: "CLOSE" or "CLOSING" and then a
// share, a number or a word (an instrument, or a word before a percentage), a verb of taking
// profit and then "HALF", "PARTIAL" or a number, or "HALF" or "PARTIAL" and then "CLOSE". "Close
// now," and "close move" are ruled out without the engine; any byte beyond ASCII, which may be a
// blank or a letter of another script, and any of the words a share is told by are left to it.
Quick read_partial_close(std::string_view text, size_t at, Match&)
{
    if (Quick start = word_start(text, at); start != Quick::found)
        return start;
    static constexpr std::array<std::string_view, 9> verbs = { "CLOSE", "CLOSING", "TAKE", "TAKING", "SECURE",
        "SECURING", "BOOK", "BOOKING", "COLLECT" };
    // Words a share may open with, or the word after an instrument or a word before a number.
    static constexpr std::array<std::string_view, 14> shares = { "A", "ONE", "TWO", "THREE", "ALL", "HALF", "PARTIAL",
        "PARTIALS", "PARTIALLY", "QUARTER", "QUARTERS", "THIRD", "THIRDS", "SOME" };
    // Each word read keeps its own letters.
    std::array<char, 16> word_letters {};
    std::array<char, 16> following_letters {};
    std::array<char, 16> last_letters {};
    std::string_view word = upper_letters(text, at, word_letters);
    bool verb = std::ranges::find(verbs, word) != verbs.end();
    if (!verb && word != "HALF" && word != "PARTIAL")
        return Quick::none;
    // Where the word after the blanks that follow `end` starts; npos, with `settled` set to what
    // the bytes tell, where no word follows after blanks or only the engine can tell.
    Quick settled = Quick::none;
    auto word_after_blanks = [&text, &settled](size_t end) {
        size_t i = end;
        while (i < text.size() && is_ascii_space(text[i]))
            ++i;
        bool beyond_ascii = i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80;
        if (beyond_ascii || i == end || i == text.size()) {
            settled = beyond_ascii ? Quick::unknown : Quick::none;
            return std::string_view::npos;
        }
        return i;
    };
    size_t next = word_after_blanks(at + word.size());
    if (next == std::string_view::npos)
        return settled;
    std::string_view following = upper_letters(text, next, following_letters);
    if (!verb)
        return following == "CLOSE" ? Quick::unknown : Quick::none;
    if (is_digit(text[next]) || following == "PART" || std::ranges::find(shares, following) != shares.end())
        return Quick::unknown;
    if (!is_letter(text[next]) || !word.starts_with("CLOS"))
        return Quick::none;
    // A word after the close: an instrument or a word before a percentage, with blanks and a
    // number, "HALF" or "PARTIALLY" after it.
    size_t token_end = next;
    while (token_end < text.size() && (is_letter(text[token_end]) || is_digit(text[token_end]) || text[token_end] == '.'
               || text[token_end] == '_' || text[token_end] == '-'))
        ++token_end;
    size_t then = word_after_blanks(token_end);
    if (then == std::string_view::npos)
        return settled;
    std::string_view last = upper_letters(text, then, last_letters);
    return is_digit(text[then]) || last == "HALF" || last == "PARTIALLY" ? Quick::unknown : Quick::none;
}

// The labelled-level pattern at a short label ("TP", "SL", "TARGET") followed by ASCII blanks and
// a word or a price, where the text around is ASCII: "TP AT 2345" is a level joined by "at", "SL
// 2330" one given as most entries give it, "SL TO 2345" and "TARGET IS 2360" are none. A long line of such labels asks this at each. `start` is the character
// before the label, or the label itself at a line's start. Anything else is left to the engine.
Quick read_short_label(std::string_view text, size_t start, Match& match)
{
    auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The pattern opens with a line's start or a character other than an ASCII letter or digit.
    size_t label = start;
    if (beyond_ascii(text[start]))
        return Quick::unknown;
    if (!is_letter(text[start]) && !is_digit(text[start]))
        label = start + 1;
    else if (!is_letter(text[start]) || (start > 0 && text[start - 1] != '\n'))
        return Quick::unknown;
    size_t label_end = label;
    while (label_end < text.size() && text[label_end] >= 'A' && text[label_end] <= 'Z')
        ++label_end;
    std::string_view word = text.substr(label, label_end - label);
    // Read at every label of a long post: the words are told apart by their bytes, without a
    // library call for each.
    bool short_label = (word.size() == 2 && ((word[0] == 'T' && word[1] == 'P') || (word[0] == 'S' && word[1] == 'L')))
        || (word.size() == 6 && word[0] == 'T' && word == "TARGET");
    if (!short_label)
        return Quick::unknown;
    size_t next = label_end;
    while (next < text.size() && blank(text[next]))
        ++next;
    if (next == label_end)
        return Quick::unknown;
    if (next == text.size())
        return Quick::none;
    // After the blanks only "PRICE", "ZONE", "LEVEL" or "AT" may stand before the number, or the
    // number itself ("TP 2360"), but for one digit alone, which may be a target's index ("TP 2
    // 2360"): that one is left to the engine.
    char first = text[next];
    bool joined = !is_digit(first);
    size_t digits = next;
    if (joined) {
        if (beyond_ascii(first) || !is_letter(first))
            return Quick::unknown;
        char upper = static_cast<char>(first & ~0x20);
        if (upper != 'P' && upper != 'Z' && upper != 'L' && upper != 'A')
            return Quick::none;
        if (text[next] != 'A' || next + 2 >= text.size() || text[next + 1] != 'T' || !blank(text[next + 2]))
            return Quick::unknown;
        digits = next + 2;
        while (digits < text.size() && blank(text[digits]))
            ++digits;
        if (digits == text.size() || !is_digit(text[digits]))
            return Quick::unknown;
    }
    size_t end = digits;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    if (!joined && end - digits == 1 && first != '0'
        && (end == text.size() || (!is_digit(text[end]) && text[end] != '.' && text[end] != ',')))
        return Quick::unknown;
    end = price_end(text, end);
    // A point after the price, or a unit after blanks, is left to the engine.
    size_t after = end;
    while (after < text.size() && is_ascii_space(text[after]))
        ++after;
    if (end < text.size() && text[end] == '.')
        return Quick::unknown;
    if (after < text.size() && (beyond_ascii(text[after]) || (text[after] & ~0x20) == 'P'))
        return Quick::unknown;
    match = Match {};
    match.start = start;
    match.end = end;
    // All lie inside the text: views made in place, without the library's bounds check.
    match.groups[0] = std::string_view(text.data() + start, end - start);
    match.groups[1] = word;
    if (joined)
        match.groups[2] = std::string_view(text.data() + next, 2);
    match.groups[3] = std::string_view(text.data() + digits, end - digits);
    return Quick::found;
}

// Each pattern is compiled on first use; C++ makes the first-use initialisation thread-safe.
// `holds`: what every match holds, read off the pattern (a price or a share it captures).
// `quick`: the pattern's own reading of a keyword's place, or nullptr. For patterns whose matches
// hold a number after their keyword, a last argument bounds what stands between, counted as
// DigitWithin does, read off the pattern's longest words before its number.
#define TESSARINE_PATTERN(function, index, ...)                          \
    const Pattern& function()                                            \
    {                                                                    \
        static const Pattern pattern(pattern_table[index], __VA_ARGS__); \
        return pattern;                                                  \
    }

TESSARINE_PATTERN(pair_join_pattern, 0, Holds::nothing_more, read_pair_join)
TESSARINE_PATTERN(at_price_pattern, 4, Holds::digit, read_at_price)
TESSARINE_PATTERN(pending_order_pattern, 5, Holds::nothing_more, read_pending_order)
TESSARINE_PATTERN(result_pattern, 6, Holds::nothing_more, nullptr)
TESSARINE_PATTERN(promotion_pattern, 7, Holds::nothing_more, nullptr)
TESSARINE_PATTERN(close_all_pattern, 8, Holds::nothing_more, read_close_all)
TESSARINE_PATTERN(cancel_pattern, 9, Holds::nothing_more, read_cancel)
TESSARINE_PATTERN(break_even_pattern, 10, Holds::nothing_more, nullptr)
TESSARINE_PATTERN(partial_close_pattern, 13, Holds::nothing_more, read_partial_close)
TESSARINE_PATTERN(close_pattern, 14, Holds::nothing_more, nullptr)
TESSARINE_PATTERN(close_percent_pattern, 15, Holds::digit, nullptr)
TESSARINE_PATTERN(close_fraction_pattern, 16, Holds::digit, nullptr)
TESSARINE_PATTERN(reported_stop_pattern, 17, Holds::digit, nullptr)

// "SECURING PROFITS", "PRICE", "AT" and a mark: 23.
TESSARINE_PATTERN(labelled_level_pattern, 2, Holds::digit, read_short_label, 32)
// "TAKE-PROFITS" and a mark: 12.
TESSARINE_PATTERN(take_profit_list_pattern, 3, Holds::digit, nullptr, 16)
// "ADJUST ALL YOUR STOPLOSSES", "FOR THE REMAINING POSITIONS" and "FROM": 51.
TESSARINE_PATTERN(move_stop_pattern, 11, Holds::digit, read_stop_label, 64)
// "EXTEND YOUR TAKEPROFIT" and "FROM": 24.
TESSARINE_PATTERN(set_target_pattern, 12, Holds::digit, nullptr, 32)

#undef TESSARINE_PATTERN

// ---------------------------------------------------------------------------------------------
// Word lists.

// The first eight letters of a word as one number: a long text is looked up word by word, and
// numbers compare faster than strings.
constexpr std::uint64_t word_key(std::string_view word)
{
    std::uint64_t key = 0;
    size_t size = std::min<size_t>(word.size(), 8);
    for (size_t i = 0; i < size; ++i)
        key |= std::uint64_t { static_cast<unsigned char>(word[i]) } << (56 - 8 * i);
    return key;
}

// Whether a word is one whose key it shares: the key holds a word of up to eight bytes whole.
constexpr bool same_as_keyed(std::string_view listed, std::string_view word)
{
    if (listed.size() != word.size())
        return false;
    if (word.size() <= 8)
        return true;
    // A longer word is compared byte by byte: with no library call, the lookups that ask this
    // keep no registers for one.
    for (size_t k = 0; k < word.size(); ++k) {
        if (listed[k] != word[k])
            return false;
    }
    return true;
}

// The first bytes and lengths of a list's words: a word whose first byte and length no listed
// word has is none of them, told without reading the list.
class WordShapes {
public:
    constexpr void add(std::string_view word) { m_shapes[static_cast<unsigned char>(word[0])] |= shape(word); }

    constexpr bool may_hold(std::string_view word) const
    {
        return !word.empty() && (m_shapes[static_cast<unsigned char>(word[0])] & shape(word)) != 0;
    }

private:
    // A word's length as one bit; lengths from fifteen on share the last.
    static constexpr std::uint16_t shape(std::string_view word)
    {
        return static_cast<std::uint16_t>(1u << std::min<size_t>(word.size(), 15));
    }

    // For each first byte, the lengths of the listed words that begin with it.
    std::array<std::uint16_t, 256> m_shapes {};
};

// A long word list, kept by the words' keys in a table of twice as many places when compiled:
// asked of every word of a post on several passes, a word is found at the place its key leads to or
// a few after it, rather than by a search through the list.
template<size_t N>
class WordList {
public:
    constexpr explicit WordList(const std::array<std::string_view, N>& words)
    {
        for (std::string_view word : words) {
            m_shapes.add(word);
            std::uint64_t key = word_key(word);
            size_t slot = slot_of(key);
            while (!m_words[slot].empty())
                slot = (slot + 1) % places;
            m_words[slot] = word;
            m_keys[slot] = key;
        }
    }

    bool contains(std::string_view word) const
    {
        // Most words of a post begin with a letter no listed word of their length begins with.
        if (!m_shapes.may_hold(word))
            return false;
        std::uint64_t key = word_key(word);
        // A place left empty ends the run of places the key may have been put in; no listed word is
        // empty.
        for (size_t slot = slot_of(key); !m_words[slot].empty(); slot = (slot + 1) % places) {
            if (m_keys[slot] == key && same_as_keyed(m_words[slot], word))
                return true;
        }
        return false;
    }

private:
    static constexpr size_t places = std::bit_ceil(2 * N);

    static constexpr size_t slot_of(std::uint64_t key)
    {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - std::countr_zero(places)));
    }

    std::array<std::string_view, places> m_words {};
    std::array<std::uint64_t, places> m_keys {};
    WordShapes m_shapes;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> side_words = {{
    {"BUY", "BUY"}, {"LONG", "BUY"}, {"BELI", "BUY"}, {"ACHAT", "BUY"}, {"COMPRA", "BUY"}, {"KAUFEN", "BUY"},
    {"COMPRAR", "BUY"}, {"SELL", "SELL"}, {"JUAL", "SELL"}, {"SHORT", "SELL"}, {"VENTA", "SELL"},
    {"VENTE", "SELL"}, {"VENDER", "SELL"}, {"VERKAUFEN", "SELL"},
}};

// Besides the words of a signal's own form, the verbs of instructions and the common words around
// them: a six-letter word is shaped like an instrument, and "Moving SL to BE" or "Close all before
// NFP" would otherwise name MOVING or BEFORE and reach no trade. The words of a report are none
// either ("TP 1.0900 hit?" beside a side with no instrument names none), nor a target's order or
// a session's name ("we are on the second target", "When London opens"), nor a bias ("Gold: still
// bullish, BUY NOW"), nor a verb placing the order ("Put a buy limit at 2340 ...", "Place a sell stop"), nor
// the words of a cancel's condition ("Cancel the limit if not filled", "Cancel if it doesnt trigger").
constexpr WordList non_symbol_words { std::array<std::string_view, 131> {
    "BUY", "SELL", "LONG", "SHORT", "NOW", "MARKET", "ENTRY", "ENTRIES", "PRICE", "STOP", "LOSS", "TAKE",
    "PROFIT", "TARGET", "TARGETS", "TP", "TP1", "TP2", "TP3", "TP4", "TP5", "SL", "LIMIT", "ORDER", "ORDERS",
    "PENDING", "ZONE", "RANGE", "LAYER", "LAYERS", "OPEN", "CLOSE", "CLOSED", "EXIT", "CANCEL", "HALF", "PARTIAL",
    "PARTIALS", "ALL", "BREAK", "EVEN", "BREAKEVEN", "RISK", "FREE", "ZERO", "PIPS", "PIP", "POINT", "POINTS",
    "LOT", "LOTS", "TRADE", "TRADES", "POSITION", "SIGNAL", "SETUP", "MOVE", "UPDATE", "SECURE", "BOOK", "AND",
    "THE", "FOR", "REOPEN", "REENTER", "REENTRY", "SHOULD",
    "MOVING", "MOVED", "TAKING", "CLOSING", "CHANGE", "ADJUST", "REMOVE", "REDUCE", "DELETE", "LOCKED", "RAISED",
    "BOOKED", "EXITED", "SECURED", "MANAGE", "BEFORE", "AROUND", "ALMOST", "ALWAYS", "SIMPLY", "THANKS", "ANYONE",
    "PEOPLE", "SAFETY", "LOSSES", "HONEST", "FORGET", "UNLESS", "BETTER", "CHOICE", "DECIDE", "REALLY", "CHEERS",
    "SAFELY", "CHOPPY", "HIT", "REACHED", "CANCELLED", "CANCELED", "STP", "CMP", "SAFE", "DIP", "DIPS",
    "SECOND", "FOURTH", "LONDON", "SYDNEY", "EUROPE", "BULLISH", "BEARISH", "STILL",
    "PUT", "PLACE", "PLACING", "ENTER", "OPENING", "ADD", "GRAB", "SET", "GET", "MAKE", "FILLED", "DOESNT",
} };

// Besides the common names, the other names channels and brokers give them (same_instrument tells
// them alike): "Close USOIL" names oil, and read as no instrument it would reach the channel's
// newest trade of any. Traders' shorthand names the pairs it is used for alone ("Close GU"); "EU",
// "AU" and "NU" are as often the Union, gold or a word, and name nothing. Two letters are never an
// entry's symbol.
constexpr WordList known_instruments { std::array<std::string_view, 30> {
    "OIL", "WTI", "DAX", "DOW", "GOLD", "US30", "BRENT", "US100", "US500", "GER40", "UK100", "JP225", "SILVER",
    "NASDAQ", "NAS100", "SPX500", "USOIL", "UKOIL", "XTIUSD", "XBRUSD", "USTEC", "NDX", "SPX", "FTSE", "NIKKEI", "DJI",
    "GU", "UJ", "GJ", "EJ",
} };

// A coin by its code alone, as an entry names it ("Buy BTC").
bool names_coin(std::string_view symbol)
{
    return symbol == "BTC" || symbol == "ETH" || symbol == "XRP" || symbol == "LTC";
}

// Words that may stand before an instruction's verb ("Please close XAUUSD").
constexpr std::array<std::string_view, 4> polite_words = { "PLEASE", "PLS", "PLZ", "KINDLY" };
// Words of assent that may open a reply before its instruction ("Yes close GOLD now").
constexpr std::array<std::string_view, 5> assent_words = { "YES", "YEAH", "YEP", "OK", "OKAY" };
// Words that address the readers after an instruction ("Close GOLD now guys").
constexpr std::array<std::string_view, 9> readers_addressed = { "GUYS", "TEAM", "FAM", "FAMILY", "FOLKS", "TRADERS",
    "MEMBERS", "FRIENDS", "EVERYONE" };

// Inlined, the list's lengths and letters are known where it is asked: a call per word cost more
// than the compares.
template<size_t N>
[[gnu::always_inline]] inline bool contains(const std::array<std::string_view, N>& list, std::string_view word)
{
    // Called per word on every pass; the length and first letter rule out nearly every entry
    // before a full compare.
    if (word.empty())
        return std::find(list.begin(), list.end(), word) != list.end();
    // The rest is compared byte by byte: the words are short, and a library call costs more.
    for (std::string_view entry : list) {
        if (entry.size() == word.size() && entry[0] == word[0] && std::equal(entry.begin() + 1, entry.end(), word.begin() + 1))
            return true;
    }
    return false;
}

template<size_t N>
bool contains(const WordList<N>& list, std::string_view word)
{
    return list.contains(word);
}

// ---------------------------------------------------------------------------------------------
// Numbers.

// Digits with a fraction or none, as most prices are written, of at most 15 digits: the whole of
// them is exact as a double, and so is the power of ten that the fraction divides it by, so the one
// division rounds the value as from_chars does. std::nullopt for any other form.
std::optional<double> short_number(std::string_view digits)
{
    static constexpr std::array<double, 16> tens
        = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15 };
    std::uint64_t whole = 0;
    size_t count = 0;
    size_t point = std::string_view::npos;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (is_digit(digits[i])) {
            whole = whole * 10 + static_cast<std::uint64_t>(digits[i] - '0');
            ++count;
        } else if (digits[i] == '.' && point == std::string_view::npos && i > 0 && i + 1 < digits.size()) {
            point = i;
        } else {
            return std::nullopt;
        }
    }
    if (count == 0 || count > 15)
        return std::nullopt;
    size_t fraction = point == std::string_view::npos ? 0 : digits.size() - point - 1;
    return static_cast<double>(whole) / tens[fraction];
}

// Digits with an optional fraction, as the patterns capture them. Too large a number becomes
// infinity and too small a one 0, so both end up refused as not positive.
std::optional<double> to_number(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    // A price is read for each level of a post, and most are short: the call is kept for the rest.
    if (auto value = short_number(digits))
        return value;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        std::string_view whole = digits.substr(0, digits.find('.'));
        bool large = std::any_of(whole.begin(), whole.end(), [](char c) { return c != '0'; });
        return large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

bool is_positive(double value) { return value > 0 && std::isfinite(value); }

size_t skip_blanks(std::string_view text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

// Whether a number a pattern captured is only the start of what the poster wrote: a decimal comma
// or a thousands separator ("1,0820", "2,345.50", "18,250"), a time ("14:30"), or the index of a
// level written apart from its price ("TP 1: 1.0900", "TP 1 2360", "TP1 → 2360", a keycap "TP1️⃣"
// or a list of labels "TP1/TP2: 2360/2370"). Read in part it would be a price far from the meant
// one. Digits after a comma that only list levels ("2350,2360", "184.50,184.20") are no such run.
// `number` lies inside `text`.
bool runs_on(std::string_view text, std::string_view number)
{
    size_t end = static_cast<size_t>(number.data() - text.data()) + number.size();
    auto digits_from = [&](size_t at) {
        size_t stop = at;
        while (stop < text.size() && is_digit(text[stop]))
            ++stop;
        return stop - at;
    };
    // Thousands written "k" ("65k", "64.5K") or set apart by a blank ("64 000", "64 500"): read as
    // 65 or 64, a stop far under the market left the trade unprotected. Two prices listed ("TP 150
    // 160") lie near each other.
    if (end < text.size() && (text[end] == 'K' || text[end] == 'k')
        && (end + 1 == text.size() || !(is_letter(text[end + 1]) || is_digit(text[end + 1]))))
        return true;
    bool whole = number.find('.') == std::string_view::npos;
    if (whole && number.size() >= 2 && number.size() <= 3 && end + 4 <= text.size() && text[end] == ' '
        && is_digit(text[end + 1]) && is_digit(text[end + 2]) && is_digit(text[end + 3])
        && (end + 4 == text.size() || !(is_digit(text[end + 4]) || is_letter(text[end + 4])))) {
        double first = to_number(number).value_or(0);
        double second = to_number(text.substr(end + 1, 3)).value_or(0);
        if (second < first / 2 || second > first * 2)
            return true;
    }
    if (whole && end < text.size() && text[end] == ',') {
        size_t after = digits_from(end + 1);
        if (after > 0 && (number.size() <= 3 || after <= 3))
            return true;
    }
    size_t next = skip_blanks(text, end);
    if (next < text.size() && text[next] == ':' && digits_from(skip_blanks(text, next + 1)) > 0)
        return true;
    if (whole && number.size() == 1) {
        if (next + 1 < text.size() && text[next] == '/' && is_letter(text[next + 1]))
            return true;
        // Over blanks, marks, arrows and brackets on the same line; "," and "/" separate a list.
        auto between = [](char c) {
            return !is_letter(c) && !is_digit(c) && c != '\n' && c != '\r' && c != ',' && c != '/';
        };
        size_t at = end;
        while (at < text.size() && between(text[at]))
            ++at;
        return at > end && digits_from(at) > 0;
    }
    return false;
}

// The bytes of a word, ASCII letters and digits, looked up: asked of every byte of nearly every word.
constexpr std::array<bool, 256> word_bytes = [] {
    std::array<bool, 256> bytes {};
    for (size_t c = 0; c < bytes.size(); ++c)
        bytes[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return bytes;
}();

// A word at `at`: a letter and the letters and digits after it ("GOLD", "GER40"). None past the
// text's end: after "@", read as "AT", the word after it is looked for a character too far.
std::string_view word_from(std::string_view text, size_t at)
{
    if (at >= text.size())
        return {};
    size_t end = at;
    while (end < text.size() && word_bytes[static_cast<unsigned char>(text[end])])
        ++end;
    return text.substr(at, end - at);
}

// Whether the number at `at` opens a risk-reward ratio ("1:2 RR", "1:3 R:R", "1:2 risk reward"): a
// note on the trade, no level of it.
bool opens_ratio(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 5> ratio_words = { "RR", "RRR", "R", "RISK", "RATIO" };
    auto past_digits = [&text](size_t from) {
        size_t end = from;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        return end;
    };
    size_t colon = skip_blanks(text, past_digits(at));
    if (colon >= text.size() || text[colon] != ':')
        return false;
    size_t second = skip_blanks(text, colon + 1);
    size_t end = past_digits(second);
    return end > second && contains(ratio_words, word_from(text, skip_blanks(text, end)));
}

// The word just before `at`, over blanks and line breaks.
std::string_view word_before(std::string_view text, size_t at)
{
    size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    size_t start = end;
    while (start > 0 && is_letter(text[start - 1]))
        --start;
    return text.substr(start, end - start);
}

// Whether the whole word `word` starts at `at`.
bool word_at(std::string_view text, size_t at, std::string_view word)
{
    // Compared byte by byte: the words are short, and the library's comparison is a call.
    std::string_view rest = text.substr(at);
    if (rest.size() < word.size() || !same_bytes(rest.data(), word))
        return false;
    size_t after = at + word.size();
    return after == text.size() || !is_letter(text[after]);
}

// Whether a percent sign, or the word for one ("2 percent", "2pct"), stands at `at`.
bool percent_at(std::string_view text, size_t at)
{
    return (at < text.size() && text[at] == '%') || word_at(text, at, "PERCENT") || word_at(text, at, "PCT");
}

// Whether a pip or point unit follows the number.
bool quoted_in_units(std::string_view text, std::string_view number)
{
    size_t at = skip_blanks(text, static_cast<size_t>(number.data() - text.data()) + number.size());
    for (std::string_view unit : { "POINTS", "POINT", "PIPS", "PIP" }) {
        if (word_at(text, at, unit))
            return true;
    }
    return false;
}

std::optional<double> positive_number(std::optional<std::string_view> digits)
{
    if (!digits)
        return std::nullopt;
    auto value = to_number(*digits);
    if (!value || !is_positive(*value))
        return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Steps.

bool is_ascii(std::string_view text)
{
    // The bytes of a block are joined with no test of each, so the block is read at once.
    constexpr size_t block = 32;
    size_t at = 0;
    for (; at + block <= text.size(); at += block) {
        unsigned char joined = 0;
        for (size_t k = 0; k < block; ++k)
            joined |= static_cast<unsigned char>(text[at + k]);
        if (joined >= 0x80)
            return false;
    }
    unsigned char joined = 0;
    for (; at < text.size(); ++at)
        joined |= static_cast<unsigned char>(text[at]);
    return joined < 0x80;
}

// Whether the character ending right before `at`, or starting at `at`, leaves a word there: none, a
// mark or blank, or a character beyond ASCII from U+2000 on (punctuation, symbols, emoji). A letter
// of another script glued to a word ("ÉBUY") makes it no word.
bool word_edge_before(std::string_view text, size_t at)
{
    if (at == 0)
        return true;
    if (static_cast<unsigned char>(text[at - 1]) < 0x80)
        return !is_letter(text[at - 1]) && !is_digit(text[at - 1]) && text[at - 1] != '_';
    size_t before = previous_character(text, at);
    return support::utf8::decode(text, before) >= U'\u2000';
}

bool word_edge_after(std::string_view text, size_t at)
{
    if (at == text.size())
        return true;
    if (static_cast<unsigned char>(text[at]) < 0x80)
        return !is_letter(text[at]) && !is_digit(text[at]) && text[at] != '_';
    return support::utf8::decode(text, at) >= U'\u2000';
}

// An order's kind joined to its side, by a dash or nothing ("BUY-LIMIT", "BUYLIMIT", "SELLSTOP",
// "BUY-STOP"), is written apart, as the readings of the side and of the kind take it; so is a name
// joined by a dash to the kind after the side ("SELL LIMIT-GOLD", "BUYLIMIT-GOLD@2340"), which would
// otherwise name an instrument "LIMITGOLD". One pass over the upper-cased text, and none where no
// side word stands.
void part_joined_order_kinds(std::string& text)
{
    if (text.find("BUY") == std::string::npos && text.find("SELL") == std::string::npos)
        return;
    // A dash at `end` between the kind and a word that is no stop loss's ("STOP-LOSS") nor another
    // kind's ("STOP-LIMIT").
    auto dash_to_name = [&text](size_t end) {
        if (end + 1 >= text.size() || text[end] != '-' || !is_letter(text[end + 1]))
            return false;
        std::string_view word = std::string_view(text).substr(end + 1);
        return !word.starts_with("LOS") && !word_at(text, end + 1, "LIMIT") && !word_at(text, end + 1, "STOP");
    };
    std::string out;
    size_t copied = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        at = next_of_two(text, at, 'B', 'S');
        if (at == std::string::npos)
            break;
        std::string_view rest = std::string_view(text).substr(at);
        size_t side = rest.starts_with("BUY") ? 3 : rest.starts_with("SELL") ? 4 : 0;
        if (side == 0 || !word_edge_before(text, at))
            continue;
        size_t kind = at + side + (at + side < text.size() && text[at + side] == '-' ? 1 : 0);
        std::string_view named = std::string_view(text).substr(kind);
        size_t length = named.starts_with("LIMIT") ? 5 : named.starts_with("STOP") ? 4 : 0;
        if (length == 0) {
            // The kind written apart, a name joined to it: "SELL LIMIT-GOLD @ 2355".
            size_t apart = at + side;
            while (apart < text.size() && (text[apart] == ' ' || text[apart] == '\t'))
                ++apart;
            named = std::string_view(text).substr(apart);
            length = named.starts_with("LIMIT") ? 5 : named.starts_with("STOP") ? 4 : 0;
            if (apart > at + side && length > 0 && dash_to_name(apart + length)) {
                out.append(text, copied, apart + length - copied);
                out.push_back(' ');
                copied = apart + length + 1;
                at = apart + length;
            }
            continue;
        }
        if (!word_edge_after(text, kind + length))
            continue;
        // A stop-limit order ("BUY-STOP-LIMIT", "BUYSTOP LIMIT") is another kind, left as written.
        size_t further = kind + length;
        while (further < text.size() && (text[further] == '-' || text[further] == ' ' || text[further] == '\t'))
            ++further;
        if (word_at(text, further, "LIMIT") || word_at(text, further, "STOP"))
            continue;
        out.append(text, copied, at + side - copied);
        out.push_back(' ');
        copied = kind;
        at = kind + length - 1;
        if (dash_to_name(kind + length)) {
            out.append(text, kind, length);
            out.push_back(' ');
            copied = kind + length + 1;
            at = kind + length;
        }
    }
    if (copied == 0)
        return;
    out.append(text, copied);
    text = std::move(out);
}

// Whether a target's label stands just before `at`, over blanks, line breaks and the marks written
// between a label and its level ("TP: 1,2330", "TARGET - 1,2330", "T/P = 1,2330").
bool target_label_before(std::string_view text, size_t at)
{
    size_t end = at;
    while (end > 0 && !is_letter(text[end - 1]) && !is_digit(text[end - 1]))
        --end;
    std::string_view label = word_before(text, end);
    if (label == "P" && end >= 3 && text.substr(end - 3, 2) == "T/")
        return true;
    return label == "TP" || label == "TPS" || label == "TARGET" || label == "TARGETS" || label == "PROFIT";
}

// Whether two runs of digits either side of a comma are levels of like size, within a tenth of each
// other: a list crossing a power of ten ("TP 9990,10050", "TP 100000,99500") writes them with one
// digit more or less, and is no price with a decimal comma ("148,75" is).
bool levels_of_like_size(std::string_view before, std::string_view after)
{
    if (before.front() == '0' || after.front() == '0' || before.size() > 9 || after.size() > 9)
        return false;
    double first = 0;
    double second = 0;
    for (char c : before)
        first = first * 10 + (c - '0');
    for (char c : after)
        second = second * 10 + (c - '0');
    return second < 1.1 * first && first < 1.1 * second;
}

// Numbers written with a comma that the post itself shows the sense of. A comma grouping thousands
// is plain where a decimal point follows the groups ("2,340.50"): such a number is read without its
// commas, and so are the other numbers of that post grouped alike with no point ("SL 2,330"); on
// their own those may as well be decimal commas ("1,085"), and stay refused. A comma before a
// number of other digits than three and than the number before it ("2340,50", "1,0850") is a
// decimal comma where the post writes no decimal point: a list gives levels of like size ("TP
// 2360,2380"). A single digit before it after a target's label, over the marks written between
// ("TP: 1,2360"), may be the target's index and is left, unless a zero follows the comma ("TP
// 1,0800"), which opens no price, or the post writes another price so where no index stands ("SL
// 1,2700 TP: 1,2550"). So is a target that may be a list in shorthand ("TP 2360,80"), unless the
// post writes another decimal comma. One pass reads the numbers, and only those so read are
// rewritten.
void read_number_commas(std::string& text)
{
    if (text.find(',') == std::string::npos)
        return;
    enum class Shape { thousands, grouped, decimal, indexed, listed };
    struct Number {
        size_t start, end;
        Shape shape;
    };
    std::vector<Number> numbers;
    bool plain_thousands = false;
    bool decimal_point = false;
    bool one_digit_prices = false;
    auto digits_from = [&text](size_t at) {
        size_t end = at;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        return end - at;
    };
    // Rising for a buy, falling for a sell, 0 where the post names no side or both; read once, and
    // only for a target that may be a list.
    std::optional<int> trade_direction;
    auto direction = [&] {
        if (!trade_direction) {
            trade_direction = 0;
            for (std::string_view token : detail::symbol_tokens(text)) {
                auto side = side_from_word(token);
                int rising = side ? (*side == "BUY" ? 1 : -1) : 0;
                if (rising != 0 && *trade_direction != 0 && rising != *trade_direction) {
                    trade_direction = 0;
                    break;
                }
                if (rising != 0)
                    trade_direction = rising;
            }
        }
        return *trade_direction;
    };
    // A target of four digits or more before a comma and two or more, fewer, after it may be a list
    // in shorthand ("TP 2360,80": 2360 and 2380) as well as a decimal comma: so where the level the
    // digits after it give lies near the first, beyond it on the trade's side.
    auto shorthand_list = [&](size_t at, size_t lead, size_t tail) {
        if (lead < 4 || tail < 2 || tail >= lead || !target_label_before(text, at))
            return false;
        std::string_view first = std::string_view(text).substr(at, lead);
        std::string second(first);
        second.replace(lead - tail, tail, text, at + lead + 1, tail);
        // Zeros after it ("2380,00") give no other level.
        if (second == first || text.find_first_not_of('0', at + lead + 1) >= at + lead + 1 + tail
            || !levels_of_like_size(first, second))
            return false;
        int rising = second > first ? 1 : -1;
        return direction() == 0 || direction() == rising;
    };
    for (size_t at = next_digit(text, 0); at != std::string::npos; at = next_digit(text, at)) {
        bool starts = at == 0 || !(is_letter(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == ',' || text[at - 1] == '_');
        size_t lead = digits_from(at);
        size_t end = at + lead;
        std::vector<size_t> groups;
        while (end + 1 < text.size() && text[end] == ',' && is_digit(text[end + 1])) {
            groups.push_back(digits_from(end + 1));
            end += 1 + groups.back();
        }
        bool fraction = end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1]);
        if (fraction)
            end += 1 + digits_from(end + 1);
        // A number that runs on past what was read ("1.2.3", "2,340.50,2") is none of these.
        bool clean = end == text.size()
            || !((text[end] == '.' || text[end] == ',') && end + 1 < text.size() && is_digit(text[end + 1]));
        if (starts && clean) {
            if (groups.empty()) {
                decimal_point = decimal_point || fraction;
            } else if (lead <= 3 && text[at] != '0' && std::ranges::all_of(groups, [](size_t g) { return g == 3; })) {
                plain_thousands = plain_thousands || fraction;
                numbers.push_back({ at, end, fraction ? Shape::thousands : Shape::grouped });
            } else if (groups.size() == 1 && !fraction && groups[0] != 3 && groups[0] != lead
                && !levels_of_like_size(std::string_view(text).substr(at, lead), std::string_view(text).substr(at + lead + 1, groups[0]))) {
                bool index = lead == 1 && text[at + 2] != '0' && target_label_before(text, at);
                one_digit_prices = one_digit_prices || (lead == 1 && !index);
                Shape shape = index ? Shape::indexed : shorthand_list(at, lead, groups[0]) ? Shape::listed : Shape::decimal;
                numbers.push_back({ at, end, shape });
            }
        }
        at = end;
    }
    bool decimal_commas = std::ranges::any_of(numbers, [](const Number& n) { return n.shape == Shape::decimal; });
    std::string out;
    size_t copied = 0;
    for (const Number& number : numbers) {
        bool thousands = number.shape == Shape::thousands || (number.shape == Shape::grouped && plain_thousands && !decimal_commas);
        bool decimal = (number.shape == Shape::decimal || (number.shape == Shape::indexed && one_digit_prices)
                           || (number.shape == Shape::listed && decimal_commas))
            && !decimal_point && !plain_thousands;
        if (!thousands && !decimal)
            continue;
        out.append(text, copied, number.start - copied);
        for (size_t at = number.start; at < number.end; ++at) {
            if (text[at] != ',')
                out.push_back(text[at]);
            else if (decimal)
                out.push_back('.');
        }
        copied = number.end;
    }
    if (copied == 0)
        return;
    out.append(text, copied);
    text = std::move(out);
}

// Words that title a post before its instruction, heading their line before a colon ("PERFECT:
// MOVE SL TO BE", "SCALP: CLOSE HALF"). The colon ends the title as a line feed does: the
// instruction after it opens its line, and the title is read as no ticker heading it.
// Words naming a trading session before its open ("London", "the NY session", "New York", "the
// market").
constexpr std::array<std::string_view, 13> session_names = { "LONDON", "NY", "NEW", "YORK", "ASIA", "ASIAN", "TOKYO",
    "SYDNEY", "EUROPE", "EUROPEAN", "US", "SESSION", "MARKET" };
constexpr std::array<std::string_view, 18> heading_words = { "PERFECT", "EXCELLENT", "AWESOME", "AMAZING",
    "SUPERB", "FANTASTIC", "BRAVO", "BINGO", "SCALP", "SCALPING", "SWING", "INTRADAY", "CAUTION", "NOTICE",
    "ANNOUNCEMENT", "MANAGEMENT", "CONFIRMED", "EXECUTE" };

// Puts a line feed for the colon after such a title at the start of a line, over blanks, stars
// and emoji before it. One pass over the starts of lines of the upper-cased text.
void part_headings(std::string& text)
{
    for (size_t line = 0; line < text.size();) {
        size_t at = line;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '*'
                   || static_cast<unsigned char>(text[at]) >= 0x80))
            ++at;
        size_t end = at;
        while (end < text.size() && is_letter(text[end]))
            ++end;
        if (end > at && word_edge_before(text, at) && contains(heading_words, std::string_view(text).substr(at, end - at))) {
            size_t colon = end;
            while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t' || text[colon] == '*'))
                ++colon;
            if (colon < text.size() && text[colon] == ':') {
                text[colon] = '\n';
            } else if (colon > end && text[end] != '*') {
                // A title before one word and its colon ("SCALP TSLA: CLOSE HALF") ends at its blank:
                // the word heads the instruction as on a line of its own, and is a ticker or no
                // instrument there, never passed over to the newest trade of any.
                size_t word_end = colon;
                while (word_end < text.size() && (is_letter(text[word_end]) || is_digit(text[word_end])))
                    ++word_end;
                if (word_end > colon && word_end < text.size() && text[word_end] == ':')
                    text[end] = '\n';
            }
        }
        size_t next = text.find('\n', at);
        if (next == std::string::npos)
            break;
        line = next + 1;
    }
}

// An "@" standing alone before a target, a session, break-even or a time of day is the word "at"
// ("Close half @ the next target", "@ NY close", "@ 13:30"): the readings of waits and conditions
// look for the word. Before a price it stays, as the entry's price reads it; before a ticker it is no
// wait; glued to a name it is a channel's or user's handle.
constexpr std::array<std::string_view, 9> at_sign_words = { "THE", "FIRST", "SECOND", "THIRD", "NEXT", "TARGET",
    "BE", "BREAKEVEN", "ENTRY" };

void read_at_signs(std::string& text)
{
    if (text.find('@') == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@' || !(i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
            out.push_back(text[i]);
            continue;
        }
        size_t next = i + 1;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t'))
            ++next;
        size_t digits = next;
        while (digits < text.size() && is_digit(text[digits]))
            ++digits;
        size_t word_end = next;
        while (word_end < text.size() && (is_letter(text[word_end]) || is_digit(text[word_end])))
            ++word_end;
        std::string_view after = std::string_view(text).substr(next, word_end - next);
        bool target = after.starts_with("TP") && std::all_of(after.begin() + 2, after.end(), [](char c) { return is_digit(c); });
        bool word = next > i + 1 && !after.empty() && is_letter(after[0])
            && (target || contains(at_sign_words, after) || contains(session_names, after));
        bool clock = digits > next && digits - next <= 2 && digits + 1 < text.size() && text[digits] == ':'
            && is_digit(text[digits + 1]);
        out.append(word || clock ? "AT" : "@");
    }
    text = std::move(out);
}

// A fraction written as one character ("½", "⅓", "¾"), in figures; empty for any other character.
std::string_view vulgar_fraction(char32_t c)
{
    switch (c) {
    case U'\u00BD':
        return "1/2";
    case U'\u2153':
        return "1/3";
    case U'\u2154':
        return "2/3";
    case U'\u00BC':
        return "1/4";
    case U'\u00BE':
        return "3/4";
    case U'\u2155':
        return "1/5";
    default:
        return {};
    }
}

// Digits of another script become ASCII ones ("SL ٢٣٣٠", "TP ２３６０", "𝟮𝟯𝟲𝟬"), and the Arabic decimal
// separator a point: left unread, a stop the post gave was lost and the trade opened without it.
// Letters styled bold, italic, sans or monospace ("𝗕𝗨𝗬 𝗚𝗢𝗟𝗗") become upper-case ASCII ones: they
// have no case of their own, and left unread the entry was missed.
void fold_digits(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool folded = false;
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            out.push_back(text[at++]);
            continue;
        }
        size_t from = at;
        char32_t c = support::utf8::decode(text, at);
        int digit = support::utf8::decimal_digit(c);
        if (digit >= 0 || c == U'\u066B') {
            out.push_back(digit >= 0 ? static_cast<char>('0' + digit) : '.');
            folded = true;
        } else if (auto fraction = vulgar_fraction(c); !fraction.empty()) {
            // "Close ½" is a share: read as no number, the close took the whole. Apart from a
            // number before it, which it would otherwise run into.
            if (!out.empty() && is_digit(out.back()))
                out.push_back(' ');
            out.append(fraction);
            folded = true;
        } else if (c >= U'\U0001D400' && c <= U'\U0001D6A3') {
            // Thirteen styles, each of "A" to "Z" and "a" to "z".
            out.push_back(static_cast<char>('A' + (c - U'\U0001D400') % 52 % 26));
            folded = true;
        } else {
            out.append(text, from, at - from);
        }
    }
    if (folded)
        text = std::move(out);
}

// Chat markup around words: underscores that open or close a word ("__Close half__", "_Move SL to
// BE_") become blanks, as they stand for underline or italics; read as part of the word, "HALF__" was
// no share and the half close closed the whole. Text struck through ("~~Close all~~") is taken back
// by its writer and becomes blanks. One underscore inside a name ("EURUSD_i") stays. The length is kept.
void read_markup(std::string& text)
{
    auto in_word = [](char c) { return is_letter(c) || is_digit(c); };
    if (text.find('_') != std::string::npos) {
        for (size_t at = text.find('_'); at != std::string::npos; at = text.find('_', at)) {
            size_t end = at;
            while (end < text.size() && text[end] == '_')
                ++end;
            bool inside = at > 0 && in_word(text[at - 1]) && end < text.size() && in_word(text[end]);
            if (!inside)
                std::fill(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            at = end;
        }
    }
    for (size_t open = text.find("~~"); open != std::string::npos; open = text.find("~~", open)) {
        size_t close = text.find("~~", open + 2);
        size_t line_end = text.find('\n', open);
        if (close == std::string::npos || (line_end != std::string::npos && close > line_end)) {
            open += 2;
            continue;
        }
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(open), text.begin() + static_cast<std::ptrdiff_t>(close + 2), ' ');
        open = close + 2;
    }
}

std::string normalise(std::string_view text)
{
    // A text of ASCII only, the most common, is valid and has no letter whose upper case is
    // more than its ASCII one: it needs no trip through the Unicode library.
    bool ascii = is_ascii(text);
    std::string upper;
    if (ascii) {
        upper = text;
        // With no branch for each letter the loop is done many bytes at once.
        for (char& c : upper)
            c = static_cast<char>(c - ('a' - 'A') * (c >= 'a' && c <= 'z'));
    } else {
        upper = support::utf8::to_upper(text);
    }
    if (!ascii && !support::utf8::is_valid(upper)) {
        // The matcher is told the text is valid UTF-8; replace anything that is not.
        std::string clean;
        size_t at = 0;
        while (at < upper.size())
            support::utf8::append(clean, support::utf8::decode(upper, at));
        upper = std::move(clean);
    }
    if (!ascii)
        fold_digits(upper);
    read_markup(upper);
    part_joined_order_kinds(upper);
    read_at_signs(upper);
    part_headings(upper);
    read_number_commas(upper);

    std::string joined;
    joined.reserve(upper.size());
    size_t last = 0;
    pair_join_pattern().each(upper, [&](const Match& m) {
        joined.append(upper, last, m.start - last);
        if (m.group(1)) {
            joined.append(*m.group(1));
            joined.append(*m.group(2));
        } else {
            joined.append(*m.group(3));
            joined.append(*m.group(4));
        }
        last = m.end;
        return true;
    });
    joined.append(upper, last);

    // No-break spaces become plain spaces only now, so a pair spaced with them stays apart.
    if (joined.find("\xC2\xA0") == std::string::npos)
        return joined;
    std::string out;
    out.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\xC2' && i + 1 < joined.size() && joined[i + 1] == '\xA0') {
            out.push_back(' ');
            ++i;
        } else {
            out.push_back(joined[i]);
        }
    }
    return out;
}

bool has_readable_text(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return is_letter(c) || is_digit(c); });
}

// A share written in words: "a quarter", "three quarters", "two thirds", "2 thirds".
std::optional<double> share_in_words(std::string_view text)
{
    auto tokens = detail::symbol_tokens(text);
    for (size_t i = 0; i < tokens.size(); ++i) {
        int denominator = 0;
        if (tokens[i] == "QUARTER" || tokens[i] == "QUARTERS")
            denominator = 4;
        else if (tokens[i] == "THIRD" || tokens[i] == "THIRDS")
            denominator = 3;
        else
            continue;
        std::string_view count = i > 0 ? tokens[i - 1] : std::string_view {};
        int numerator = count == "TWO" ? 2 : count == "THREE" ? 3 : 1;
        size_t at = static_cast<size_t>(tokens[i].data() - text.data());
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
            --at;
        if (at > 0 && text[at - 1] >= '1' && text[at - 1] <= '3'
            && (at == 1 || !(is_digit(text[at - 2]) || text[at - 2] == '.')))
            numerator = text[at - 1] - '0';
        if (numerator < denominator)
            return static_cast<double>(numerator) / denominator;
    }
    return std::nullopt;
}

// The percentage a close names ("Close 50%", "Take 30 percent"), if any.
std::optional<int> close_percent(std::string_view text)
{
    auto m = close_percent_pattern().first(text);
    if (!m)
        return std::nullopt;
    int percent = 0;
    std::string_view digits = *m->group(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    return percent;
}

// Whether a close of everything names a part to close ("Close all gold 50%"): that part of each
// trade, not the whole of them.
bool closes_part_of_each(std::string_view text)
{
    auto percent = close_percent(text);
    return percent && *percent > 0 && *percent < 100;
}

protocol::ClosePortion close_portion(std::string_view text)
{
    if (auto percent = close_percent(text)) {
        if (*percent >= 100)
            return protocol::ClosePortion::full();
        if (*percent > 0)
            return protocol::ClosePortion::fraction(*percent / 100.0);
    }
    if (auto m = close_fraction_pattern().first(text)) {
        int numerator = (*m->group(1))[0] - '0';
        int denominator = (*m->group(2))[0] - '0';
        if (denominator > numerator && denominator > 0)
            return protocol::ClosePortion::fraction(static_cast<double>(numerator) / denominator);
    }
    // The share the close itself names goes before another the post mentions ("Close a quarter,
    // leave half to run").
    if (auto m = partial_close_pattern().first(text)) {
        std::string_view phrase = text.substr(m->start, m->end - m->start);
        if (phrase.find("HALF") != std::string_view::npos)
            return protocol::ClosePortion::fraction(0.5);
        if (auto share = share_in_words(phrase))
            return protocol::ClosePortion::fraction(*share);
    }
    if (text.find("HALF") != std::string_view::npos)
        return protocol::ClosePortion::fraction(0.5);
    if (auto share = share_in_words(text))
        return protocol::ClosePortion::fraction(*share);
    return protocol::ClosePortion::default_share();
}

constexpr std::string_view invalid_price = "price is invalid";
constexpr std::string_view unit_levels = "levels quoted in pips or points are not supported yet";

// The refusal for a new stop or target whose number is not a price as written.
std::optional<std::string_view> unclear_price(std::string_view text, std::string_view number)
{
    if (runs_on(text, number))
        return invalid_price;
    if (quoted_in_units(text, number))
        return unit_levels;
    return std::nullopt;
}

// Words that tie an instruction to a later event ("after TP1", "once TP1 is reached", "when price
// reaches 2360").
constexpr std::array<std::string_view, 3> condition_words = { "AFTER", "ONCE", "WHEN" };
// Words that do so before a target or a price ("at TP1", "on TP2", "if price reaches 2330").
// Alone they do not: "move SL at 2345" moves it now.
constexpr std::array<std::string_view, 3> condition_leads = { "AT", "ON", "IF" };
constexpr std::array<std::string_view, 4> condition_marks = { "TP", "TARGET", "TAKE", "PRICE" };
// Instructions that "at" and a price put off until the price is reached ("close half at 2360",
// "SL to BE at 2360", "risk free at 2360"); after a stop or target label the price is the new
// level. A close "at BE" or "at entry" waits for the price to come back there.
constexpr std::array<std::string_view, 7> deferred_by_price = {
    "CLOSE", "EXIT", "HALF", "PARTIALS", "BE", "EVEN", "FREE",
};
constexpr std::array<std::string_view, 4> entry_levels = { "BE", "ENTRY", "BREAKEVEN", "COST" };
// Words of a close that "at" and a price put off wherever they stand before it in the clause:
// "close gold at 2345", "secure 50% at 2345" and "close half EURUSD at 1.0850" wait for the price
// as "close half at 2345" does. Another instruction or a side word ends the close ("close half
// and move SL at 2345" moves the stop now). "Take" is left out, as "take 50%" and "take profit"
// are closes but "take" alone is not.
constexpr std::array<std::string_view, 10> closing_words = {
    "CLOSE", "CLOSING", "EXIT", "HALF", "PARTIAL", "PARTIALS", "SECURE", "SECURING", "BOOK", "BOOKING",
};
// Words that make a clause an instruction. "At" or "on" a target or a price put off only the
// instruction of their own clause, or the one after them when they open it ("At TP1, close
// half"); elsewhere they tell where the price is now ("We are at TP1, close half", "Closed half
// at TP1, move SL to BE").
constexpr std::array<std::string_view, 31> instruction_words = {
    "CLOSE", "CLOSING", "EXIT", "TAKE", "TAKING", "SECURE", "SECURING", "BOOK", "BOOKING", "COLLECT", "PARTIAL",
    "PARTIALS", "MOVE", "SET", "UPDATE", "CHANGE", "TRAIL", "ADJUST", "EXTEND", "NEW", "SL", "SLS", "STOP", "STOPS",
    "STOPLOSS", "BE", "BREAK", "BREAKEVEN", "RISK", "FREE", "CANCEL",
};
// Words that put off the instruction of their clause to a later day ("close half tomorrow",
// "close gold on Friday"). A deadline alone does not: closing now meets "close before 22:00" or
// "cancel by the end of the day".
constexpr std::array<std::string_view, 2> later_words = { "TOMORROW", "TONIGHT" };
constexpr std::array<std::string_view, 7> weekdays = {
    "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY",
};
// Times of day and turns of a session that "at" names ("close at London close", "cancel at EOD").
constexpr std::array<std::string_view, 17> times_of_day = {
    "EOD", "EOW", "END", "MIDNIGHT", "NOON", "MIDDAY", "LONDON", "NY", "NEW", "ASIA", "ASIAN", "TOKYO",
    "SYDNEY", "EUROPE", "SESSION", "OPEN", "CLOSE",
};
// A deadline on a line with "if" makes the instruction wait for it: "cancel if not triggered by
// 18:00" cancels nothing before 18:00.
constexpr std::array<std::string_view, 7> deadlines = { "BY", "WITHIN", "BEFORE", "UNTIL", "TILL", "TODAY", "EOD" };

// Whether `word` names what a close closes, or is its verb: "close GOLD", "book profits", "close it".
bool closed_before_price(std::string_view word)
{
    static constexpr std::array<std::string_view, 13> closed = { "CLOSE", "EXIT", "HALF", "PARTIAL", "PARTIALS",
        "PROFIT", "PROFITS", "IT", "ALL", "TRADE", "TRADES", "POSITION", "POSITIONS" };
    return contains(closed, word) || names_instrument(word);
}

// Whether `word`, at `at`, ends a wait that puts off the instruction of its clause as a later day
// does: a span of time after "in" ("close GOLD in an hour", "book profits in 30 minutes", "in a
// few hours"), or the next week or month ("book profits next week"). "Within an hour" is a
// deadline that acting now meets.
constexpr std::array<std::string_view, 12> waited_spans = { "MINUTE", "MINUTES", "MIN", "MINS", "HOUR", "HOURS", "HR",
    "HRS", "DAYS", "WEEKS", "WEEK", "MONTH" };
constexpr std::array<std::string_view, 4> chart_words = { "CHART", "CHARTS", "TF", "TIMEFRAME" };
bool span_ends_wait(std::string_view text, size_t at, std::string_view word)
{
    if (word != "H" && word != "HR" && word != "M"
        && (word.size() < 3 || std::string_view("MHDW").find(word[0]) == std::string_view::npos || !contains(waited_spans, word)))
        return false;
    // Hours in short are read after their count: "in 1hr", "in 1 hr", "in 2h", "in 2 h"; before it
    // "H" names the hourly chart ("in H1"). Minutes in short are read joined to it only ("in 90m"):
    // apart "m" may be a million.
    size_t count_end = at;
    while ((word == "HR" || word == "H") && count_end > 0 && (text[count_end - 1] == ' ' || text[count_end - 1] == '\t'))
        --count_end;
    // "H4" or a span before a chart's word ("in 15m chart", "in 4H timeframe") names a chart. A
    // candle is left a wait: "in 2 h candle close" waits for the candle to close.
    // Hours joined to counts on both sides are hours and minutes ("in 1h30").
    bool hours_and_minutes = word == "H" && at > 0 && is_digit(text[at - 1]);
    bool chart = (word.size() == 1 && at + 1 < text.size() && is_digit(text[at + 1]) && !hours_and_minutes)
        || contains(chart_words, word_from(text, skip_blanks(text, at + word.size())));
    bool short_span = (word == "H" || word == "HR" || (word == "M" && count_end == at)) && count_end > 0
        && is_digit(text[count_end - 1]) && !chart;
    if (!short_span
        && (word.size() < 3 || std::string_view("MHDW").find(word[0]) == std::string_view::npos || !contains(waited_spans, word)))
        return false;
    std::string_view before = word_before(text, at);
    if (before == "NEXT")
        return word == "WEEK" || word == "MONTH";
    size_t lead = at;
    while (lead > 0 && (text[lead - 1] == ' ' || text[lead - 1] == '\t'))
        --lead;
    if (before.empty()) {
        // A count of them, or a range of counts: "in 30 minutes", "in 1.5 hours", "in 1-2h".
        size_t start = lead;
        while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.'))
            --start;
        if (start == lead)
            return false;
        size_t dash = start;
        while (dash > 0 && (text[dash - 1] == ' ' || text[dash - 1] == '\t'))
            --dash;
        if (dash > 0 && text[dash - 1] == '-') {
            size_t low = dash - 1;
            while (low > 0 && (text[low - 1] == ' ' || text[low - 1] == '\t'))
                --low;
            if (low > 0 && is_digit(text[low - 1])) {
                start = low;
                while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.'))
                    --start;
            }
        }
        before = word_before(text, start);
    } else {
        if (before == "FEW" || before == "COUPLE")
            before = word_before(text, static_cast<size_t>(before.data() - text.data()));
        if (before != "A" && before != "AN")
            return false;
        before = word_before(text, static_cast<size_t>(before.data() - text.data()));
    }
    return before == "IN";
}

// A span of time with its count, ending at the word at `at` that `ends_wait` or a span's word
// reads ("2 HOURS", "30 MINS", "90M", "1H", "1H30", "AN HOUR", "1.5 HOURS"), in seconds, and the
// word before it ("IN", "FOR"). None for a count left vague ("a few hours", "1-2h") or a unit of
// no fixed length ("a month").
// The minutes told after a span's hours, from `at` just past the hours' word: joined to them
// ("1H30", "1HR30M") or apart with their own unit ("1H 30M", "1 HOUR AND 30 MINUTES"). Left out,
// the order would end that much early. A count apart with no unit ("1H 45") may count anything.
double minutes_after_hours(std::string_view text, size_t at)
{
    bool joined = at < text.size() && is_digit(text[at]);
    size_t start = joined ? at : skip_blanks(text, at);
    if (!joined && text.substr(start).starts_with("AND "))
        start = skip_blanks(text, start + 4);
    size_t end = start;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    size_t unit_start = joined ? end : skip_blanks(text, end);
    size_t unit_end = unit_start;
    while (unit_end < text.size() && is_letter(text[unit_end]))
        ++unit_end;
    std::string_view unit = text.substr(unit_start, unit_end - unit_start);
    static constexpr std::array<std::string_view, 4> minute_words = { "MIN", "MINS", "MINUTE", "MINUTES" };
    bool minutes = contains(minute_words, unit) || (unit == "M" && unit_start == end);
    if (end == start || !(minutes || (joined && unit.empty())))
        return 0;
    return 60 * to_number(text.substr(start, end - start)).value_or(0);
}

struct CountedSpan {
    std::int64_t seconds = 0;
    std::string_view lead;
};
std::optional<CountedSpan> counted_span(std::string_view text, size_t at, std::string_view word)
{
    double unit = 0;
    if (word == "M" || word.starts_with("MIN"))
        unit = 60;
    else if (word.starts_with('H'))
        unit = 3600;
    else if (word == "DAYS" || word == "DAY")
        unit = 86400;
    else if (word.starts_with("WEEK"))
        unit = 604800;
    else
        return std::nullopt;
    // "Valid for 4H chart" names the chart the setup was read on.
    if (contains(chart_words, word_from(text, skip_blanks(text, at + word.size()))))
        return std::nullopt;
    size_t lead = at;
    while (word != "M" && lead > 0 && (text[lead - 1] == ' ' || text[lead - 1] == '\t'))
        --lead;
    size_t start = lead;
    while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.'))
        --start;
    double count = 1;
    std::string_view before;
    if (start == lead) {
        std::string_view article = word_before(text, at);
        if (word.size() < 3 || (article != "A" && article != "AN"))
            return std::nullopt;
        before = word_before(text, static_cast<size_t>(article.data() - text.data()));
    } else {
        auto read = to_number(text.substr(start, lead - start));
        size_t dash = start;
        while (dash > 0 && (text[dash - 1] == ' ' || text[dash - 1] == '\t'))
            --dash;
        if (!read || (dash > 0 && text[dash - 1] == '-'))
            return std::nullopt;
        count = *read;
        before = word_before(text, start);
    }
    double seconds = count * unit;
    if (unit == 3600)
        seconds += minutes_after_hours(text, at + word.size());
    if (!std::isfinite(seconds) || seconds < 1 || seconds > 366.0 * 86400)
        return std::nullopt;
    return CountedSpan { std::llround(seconds), before };
}

// Asked of every word: only a span's word or an hour or minute in short reads on. Each starts with
// one of four letters, which lets nearly every other word go here, without a call.
[[gnu::always_inline]] inline bool ends_wait(std::string_view text, size_t at, std::string_view word)
{
    if (word.empty() || (word[0] != 'H' && word[0] != 'M' && word[0] != 'D' && word[0] != 'W'))
        return false;
    return span_ends_wait(text, at, word);
}

// Words that say not to do what follows ("don't" is read as "DON" and "T", "no one" as "NO" and
// "ONE"), and words that undo that ("don't forget to move SL").
constexpr std::array<std::string_view, 12> negations = {
    "DONT", "DOESNT", "DIDNT", "WOULDNT", "SHOULDNT", "COULDNT", "NEVER", "T", "NOT", "NEED", "NOBODY", "ONE",
};
// Words that make what follows advice for any time rather than an instruction now ("Always book
// partials", "Remember to take partials", "Make sure to take partials"): they hold it as a
// negation does, unless its clause says to act now ("Make sure to close half now").
constexpr std::array<std::string_view, 3> advice_words = { "ALWAYS", "REMEMBER", "SURE" };
// Words that leave what follows to the reader ("You might close half", "Consider taking partials",
// "I would move SL to BE", "I'd close half here", "I suggest closing half", "Could be time to close
// half", "Think about taking partials", "You may close half", "Feel free to close half", "Probably
// close half"), "now" or not. Asking someone ("Could you move SL to BE") is
// a request as "Can you" is. A recommendation is advice too, from the channel's own trader as well:
// each follower decides on it, and a channel that wants the move made writes it as an instruction.
constexpr std::array<std::string_view, 16> suggestion_words = {
    "MAYBE", "PERHAPS", "MIGHT", "COULD", "WOULD", "D", "CONSIDER", "SUGGEST", "RECOMMEND", "THINK", "THINKING",
    "MAY", "PROBABLY", "POSSIBLY", "OPTIONALLY", "FEEL",
};
constexpr std::array<std::string_view, 2> reassurances = { "FORGET", "HESITATE" };
// Words that make a clause act now whatever day it names or condition its line holds.
constexpr std::array<std::string_view, 3> now_words = { "NOW", "ASAP", "IMMEDIATELY" };
// Words that may stand between a negation and the instruction it holds ("don't rush to close",
// "we don't want to close yet", "don't be in a hurry to close", "don't panic and close", "not moving
// SL to BE"). After any other word the negation is about something else ("doesn't look good close
// now", "didn't reach TP1 so close", "price is not moving so close now") and the instruction after
// it stands. "Nobody should close now", "Wouldn't hurt to take partials", "Might be worth closing
// half", "Could be time to close half", "Think about taking partials" and "I don't think we should
// close now" hold theirs.
constexpr std::array<std::string_view, 38> negation_fillers = {
    "TO", "YET", "THE", "YOUR", "ANY", "EVEN", "EVER", "REALLY", "NEED", "WANT", "HAVE", "RUSH", "HURRY",
    "QUICK", "TOO", "TRY", "BOTHER", "PLAN", "GO", "PANIC", "AND", "MANUALLY", "FULLY", "EARLY", "IN", "A",
    "MOVING", "PUT", "PLACE", "YOU", "SHOULD", "HURT", "TIME", "ABOUT", "THINK", "WE", "ALSO", "WORTH",
};

// What the lists above, and the few single words the reading below asks about, say of a word:
// looked up once for each word of a long text.
enum WordKind : std::uint32_t {
    condition_word = 1 << 0,
    condition_lead = 1 << 1,
    condition_mark = 1 << 2,
    deferring_price = 1 << 3,
    entry_level = 1 << 4,
    instruction_word = 1 << 5,
    later_word = 1 << 6,
    weekday = 1 << 7,
    time_of_day = 1 << 8,
    deadline = 1 << 9,
    negation_word = 1 << 10,
    reassurance = 1 << 11,
    at_word = 1 << 12,
    on_word = 1 << 13,
    if_word = 1 << 14,
    to_word = 1 << 15,
    the_word = 1 << 16,
    be_word = 1 << 17,
    met_by_now = 1 << 18,  // "before", "by": acting now meets the deadline
    day_lead = 1 << 19,    // "on", "next", "this" before a weekday
    auxiliary = 1 << 20,   // "do", "please", "are", "I'm" before "not"
    no_word = 1 << 21,
    negation_filler = 1 << 22,
    but_word = 1 << 23,    // "don't close yet but move SL to BE": the negation ends there
    now_word = 1 << 24,    // "now", "asap": the clause acts now whatever day it names
    closing_word = 1 << 25,
    side_word = 1 << 26,
    stop_label = 1 << 27,
    and_word = 1 << 28,
    // Not listed: an entry level after "to" ("SL to entry", "move SL to breakeven"), the new stop
    // that "at" and a price after it put off as they do "SL to BE at 2360".
    level_after_to = 1 << 29,
    // A time later today or this week that a word names with the words beside it ("EOD", "in the
    // evening", "end of day", "at market close", "before the weekend"): see names_later_time.
    later_time = 1 << 30,
};

std::uint32_t kinds_of(std::string_view word)
{
    constexpr size_t table_size = 1024;
    auto slot_of = [](std::uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 54); };
    struct Entry {
        std::uint64_t key;
        std::string_view word;
        std::uint32_t kinds;
    };
    static const std::vector<Entry> table = [&slot_of] {
        std::vector<Entry> all;
        auto mark = [&all](std::string_view listed, std::uint32_t kind) {
            auto same = std::find_if(all.begin(), all.end(), [&](const Entry& entry) { return entry.word == listed; });
            if (same != all.end())
                same->kinds |= kind;
            else
                all.push_back({ word_key(listed), listed, kind });
        };
        auto add = [&mark](const auto& list, std::uint32_t kind) {
            for (std::string_view listed : list)
                mark(listed, kind);
        };
        add(condition_words, condition_word);
        add(condition_leads, condition_lead);
        add(condition_marks, condition_mark);
        add(deferred_by_price, deferring_price);
        add(entry_levels, entry_level);
        add(closing_words, closing_word);
        for (const auto& side : side_words)
            mark(side.first, side_word);
        // Opening the trade again ends a close as a side word does: "close and re-enter at 2330"
        // closes now.
        add(std::initializer_list<std::string_view> { "REOPEN", "REENTER", "REENTRY", "ENTER" }, side_word);
        add(instruction_words, instruction_word);
        add(later_words, later_word);
        // "Later" puts it off as well, though to no day that an entry's reading would tell: "Move SL
        // to 2345 later", "TP to 2360 later".
        mark("LATER", later_word);
        add(weekdays, weekday);
        add(times_of_day, time_of_day);
        add(deadlines, deadline);
        add(negations, negation_word);
        add(advice_words, negation_word);
        add(suggestion_words, negation_word);
        add(reassurances, reassurance);
        add(negation_fillers, negation_filler);
        mark("AT", at_word);
        mark("ON", on_word);
        mark("IF", if_word);
        mark("TO", to_word);
        mark("THE", the_word);
        mark("BE", be_word);
        mark("NO", no_word);
        mark("BUT", but_word);
        mark("AND", and_word);
        add(now_words, now_word);
        add(std::initializer_list<std::string_view> { "BEFORE", "BY" }, met_by_now);
        add(std::initializer_list<std::string_view> { "ON", "NEXT", "THIS" }, day_lead);
        // "We are not moving SL to BE", "I'm not closing now": a form of "be" before "not" says not
        // to as "do not" does.
        add(std::initializer_list<std::string_view> { "DO", "DOES", "DID", "PLEASE", "AM", "M", "IM", "IS", "ARE", "RE",
                "WAS", "WERE" },
            auxiliary);
        add(std::initializer_list<std::string_view> { "SL", "STOP", "STOPLOSS" }, stop_label);
        add(std::initializer_list<std::string_view> { "EOD", "EOW", "END", "EVENING", "AFTERNOON", "WEEKEND", "MARKET" },
            later_time);
        // Open addressing over a table at most a quarter full: a word is found, or found missing,
        // in a probe or two. No listed word is empty, so a key of 0 marks a free place.
        if (all.size() * 4 > table_size)
            std::abort();
        std::vector<Entry> slots(table_size);
        for (const Entry& entry : all) {
            size_t at = slot_of(entry.key);
            while (slots[at].key != 0)
                at = (at + 1) % table_size;
            slots[at] = entry;
        }
        return slots;
    }();
    std::uint64_t key = word_key(word);
    for (size_t at = slot_of(key); table[at].key != 0; at = (at + 1) % table_size) {
        if (table[at].key == key && same_as_keyed(table[at].word, word))
            return table[at].kinds;
    }
    return 0;
}

// Whether a character ends a clause: a mark of punctuation, a bracket, a dash set apart, or an
// emoji or other character outside ASCII. A point inside a price does not, nor a comma between
// digits: "2,345" is one number as written, and a clause cut there would leave "2" a price.
bool mark_ends_clause(std::string_view text, size_t at)
{
    char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80)
        return true;
    switch (c) {
    case '.':
        return at + 1 == text.size() || !is_digit(text[at + 1]);
    case '-': {
        // A range of counts set apart ("in 1 - 2 hours") stays one clause.
        if (at == 0 || text[at - 1] != ' ')
            return false;
        size_t before = at;
        while (before > 0 && text[before - 1] == ' ')
            --before;
        size_t low = before;
        while (low > 0 && is_digit(text[low - 1]))
            --low;
        size_t after = at + 1;
        while (after < text.size() && text[after] == ' ')
            ++after;
        size_t high = after;
        while (high < text.size() && is_digit(text[high]))
            ++high;
        bool small_count = low < before && before - low <= 2 && after < high && high - after <= 2 && (low == 0 || text[low - 1] != '.') && (high == text.size() || text[high] != '.');
        return !small_count;
    }
    case ',':
        return at == 0 || at + 1 == text.size() || !is_digit(text[at - 1]) || !is_digit(text[at + 1]);
    case ';':
    case '!':
    case '?':
    case '(':
    case ')':
    case '|':
        return true;
    default:
        return false;
    }
}

// Asked of each character of a long text: a letter, a digit or a blank is let go here, without a
// call.
[[gnu::always_inline]] inline bool ends_clause(std::string_view text, size_t at)
{
    constexpr std::uint64_t marks = std::uint64_t { 1 } << '.' | std::uint64_t { 1 } << '-' | std::uint64_t { 1 } << ','
        | std::uint64_t { 1 } << ';' | std::uint64_t { 1 } << '!' | std::uint64_t { 1 } << '?' | std::uint64_t { 1 } << '('
        | std::uint64_t { 1 } << ')';
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 64 ? ((marks >> c) & 1) == 0 : c != '|' && c < 0x80)
        return false;
    return mark_ends_clause(text, at);
}

// The length of an apostrophe at `at` ("'" or the typographic one), 0 when there is none.
size_t apostrophe_at(std::string_view text, size_t at)
{
    if (text[at] == '\'')
        return 1;
    return text[at] == '\xE2' && text.substr(at).starts_with("\xE2\x80\x99") ? 3 : 0;
}

// Releases that channels warn of beside an entry ("NFP at 13:30").
constexpr std::array<std::string_view, 11> news_words = {
    "NEWS", "NFP", "CPI", "PPI", "PMI", "GDP", "FOMC", "FED", "ECB", "BOE", "BOJ",
};

// The word that leads the number at `at`, over blanks and an "at" or "@": "NFP" in "NFP at 13:30".
std::string_view word_leading(std::string_view text, size_t at)
{
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
        --at;
    if (at > 0 && text[at - 1] == '@')
        --at;
    std::string_view word = word_before(text, at);
    if (word == "AT")
        word = word_before(text, static_cast<size_t>(word.data() - text.data()));
    return word;
}

// Whether the time with a point at `at`, its hour ending at `end`, is told from a price by the words
// around it. Kept apart from is_clock: asked at every number of a long post, that one stays small.
[[gnu::noinline]] bool clock_told_apart(std::string_view text, size_t at, size_t end)
{
    static constexpr std::array<std::string_view, 9> after = {
        "GMT", "UTC", "EST", "EDT", "CET", "CEST", "BST", "AM", "PM",
    };
    std::string_view lead = word_leading(text, at);
    return contains(after, word_from(text, skip_blanks(text, end + 3))) || contains(news_words, lead)
        || contains(weekdays, lead);
}

// Whether the number starting at `at` is a time of day: "18:00", "8:00", "14:30:00", "6PM", "6 am".
// A zone after it ("13:30 GMT") changes nothing. Written with a point ("13.30") it is a price as
// often, on a symbol of low price ("SL 14.30"): only a zone or "am"/"pm" after it, or a release or
// a weekday before it ("NFP 13.30", "news at 14.30", "Friday 13.30"), make it a time. "At" alone
// does not: "BUY XAGUSD at 24.30" enters at a price.
bool is_clock(std::string_view text, size_t at)
{
    auto two_digits = [&text](size_t from, int below) {
        return from + 1 < text.size() && is_digit(text[from]) && is_digit(text[from + 1])
            && (text[from] - '0') * 10 + (text[from + 1] - '0') < below
            && (from + 2 == text.size() || !is_digit(text[from + 2]));
    };
    size_t end = at;
    int hour = 0;
    while (end < text.size() && is_digit(text[end]) && end - at < 3)
        hour = hour * 10 + (text[end++] - '0');
    if (end == at || end - at > 2)
        return false;
    if (end < text.size() && text[end] == ':')
        return hour <= 24 && two_digits(end + 1, 60);
    if (end < text.size() && text[end] == '.')
        return hour <= 23 && two_digits(end + 1, 60) && clock_told_apart(text, at, end);
    if (hour < 1 || hour > 12)
        return false;
    size_t rest = skip_blanks(text, end);
    return rest + 2 <= text.size() && (text[rest] == 'A' || text[rest] == 'P') && text[rest + 1] == 'M'
        && (rest + 2 == text.size() || !is_letter(text[rest + 2]));
}

// Where the first word for now after `at` in its clause starts (npos when there is none), and
// where the clause ends.
std::pair<size_t, size_t> now_in_clause(std::string_view text, size_t at)
{
    size_t i = at + 1;
    for (; i < text.size() && text[i] != '\n' && !ends_clause(text, i); ++i) {
        if (is_letter(text[i]) && !is_letter(text[i - 1]) && contains(now_words, word_from(text, i)))
            return { i, i };
    }
    return { std::string_view::npos, i };
}

// Whether `word`, one of the negations or words of advice, says not to do what follows: "don't"
// (read as "DON" and "T"), "do not", "no need", "never", "always", "maybe".
bool says_not(std::string_view text, size_t at, std::string_view word, std::string_view previous, std::uint32_t previous_kinds)
{
    // "I'd", "we'd" ("D" after an apostrophe).
    if (word == "D")
        return (previous == "I" || previous == "WE" || previous == "YOU") && at > 0 && !is_letter(text[at - 1]);
    if (contains(suggestion_words, word)) {
        std::string_view next = word_from(text, skip_blanks(text, at + word.size()));
        // "I think we should close now" is how a trader tells it; "think about closing" leaves it.
        if (word == "THINK" || word == "THINKING")
            return next == "ABOUT";
        // "Feel free to"; "feel" elsewhere tells of the market ("I feel gold drops, close now").
        if (word == "FEEL")
            return next == "FREE";
        return next != "YOU" || word == "SUGGEST" || word == "RECOMMEND";
    }
    if (word == "T")
        return previous.ends_with('N') && at > 0 && !is_letter(text[at - 1]);
    // "Would not", "might not": a suggestion not to is no instruction either.
    if (word == "NOT")
        return (previous_kinds & auxiliary) || contains(suggestion_words, previous);
    if (word == "NEED" || word == "ONE")
        return previous_kinds & no_word;
    // "Make sure to", "be sure to"; "Sure, close half" agrees.
    if (word == "SURE")
        return previous == "MAKE" || previous == "BE";
    return true;
}

// The end of the number starting at `at`, with its decimal point or the colon of a time.
size_t number_end(std::string_view text, size_t at)
{
    while (at < text.size()
        && (is_digit(text[at]) || ((text[at] == '.' || text[at] == ':') && at + 1 < text.size() && is_digit(text[at + 1]))))
        ++at;
    return at;
}

// Where a clause starts and ends in its text.
using Span = std::pair<size_t, size_t>;

// Whether a slash at `at` parts two instructions set apart by blanks ("Close GOLD at 2345 / SL to
// BE now"). "1/2", "TP1/TP2" and "close 1 / 2" keep their words together.
bool parts_clauses(std::string_view text, size_t at)
{
    if (text[at] != '/' || at == 0 || (text[at - 1] != ' ' && text[at - 1] != '\t'))
        return false;
    size_t next = skip_blanks(text, at + 1);
    return next > at + 1 && next < text.size() && is_letter(text[next]);
}

// Whether a price follows a label ending at `at`: "SL 2330", "SL: 2330", "SL at 2330".
bool labels_price(std::string_view text, size_t at)
{
    size_t next = skip_blanks(text, at);
    if (word_at(text, next, "AT"))
        next = skip_blanks(text, next + 2);
    if (next < text.size() && std::string_view(":=@-").find(text[next]) != std::string_view::npos)
        next = skip_blanks(text, next + 1);
    return next < text.size() && is_digit(text[next]);
}

// Whether `word`, ending at `end` and opening its clause, ties the clause to a condition as "if"
// does: "in case", "should" before what it asks of ("should it", "should price", "should
// GOLD"), and "wait for" or "wait until" before an instruction a few words on in its line ("Wait
// for NFP then close half" closes after the release, as "After NFP close half" does).
// "Should we" asks; a wait with no instruction after it ("Move SL to BE, wait for TP2") or after
// an instruction in its clause ("Move SL to BE and wait for TP2") leaves that acting now.
// `read` is kept one past the last character read.
bool opens_condition(std::string_view text, std::string_view word, size_t end, size_t& read)
{
    if (word != "IN" && word != "SHOULD" && word != "WAIT")
        return false;
    std::string_view next = word_from(text, skip_blanks(text, end));
    read = std::max(read, static_cast<size_t>(next.data() - text.data()) + next.size() + 1);
    if (word == "WAIT") {
        if (next != "FOR" && next != "UNTIL" && next != "TILL")
            return false;
        // "Wait for it..." ending its clause waits for nothing named: "Wait for it... close half now!"
        size_t it = skip_blanks(text, static_cast<size_t>(next.data() - text.data()) + next.size());
        size_t past = skip_blanks(text, it + 2);
        read = std::max({ read, it + word_from(text, it).size() + 1, past + 1 });
        if (next == "FOR" && word_from(text, it) == "IT" && (past == text.size() || !is_letter(text[past])))
            return false;
        constexpr int reach = 8;
        int words = 0;
        bool sequenced = false; // "then" or "to" puts what follows after the wait
        size_t i = end;
        for (; i < text.size() && words < reach;) {
            char c = text[i];
            if (c == '\n') {
                read = std::max(read, i + 1);
                return false;
            }
            if (!is_letter(c)) {
                ++i;
                continue;
            }
            // A side word first makes it an entry's wait, read with the entry ("Wait for NFP then
            // BUY GOLD ...").
            std::string_view after = word_from(text, i);
            read = std::max(read, i + after.size() + 1);
            if (kinds_of(after) & side_word)
                return false;
            // "Now" after the instruction, with nothing putting it after the wait, keeps it acting
            // now: "Wait for TP2, SL to BE now", "Wait for TP2 but move SL to BE now".
            if (kinds_of(after) & instruction_word) {
                if (sequenced)
                    return true;
                size_t j = i;
                for (; j < text.size() && text[j] != '\n'; ++j) {
                    if (is_letter(text[j]) && (j == 0 || !is_letter(text[j - 1])) && word_from(text, j) == "NOW") {
                        read = std::max(read, j + 4);
                        return false;
                    }
                }
                read = std::max(read, j + 1);
                return true;
            }
            sequenced = sequenced || after == "THEN" || after == "TO";
            ++words;
            i += after.size();
        }
        read = std::max(read, i + 1);
        return false;
    }
    if (word == "IN")
        return next == "CASE";
    return next == "IT" || next == "PRICE" || next == "THE" || names_instrument(next);
}

// Whether a token, its separators aside, names an instrument (other than `other`): defined with
// the reading of tokens.
bool token_names_instrument(std::string_view token);
bool names_other_instrument(std::string_view token, std::string_view other);

// Moves of the price a condition waits for: "if it hits 2360", "if GOLD breaks 2350".
constexpr std::array<std::string_view, 20> price_moves = {
    "HIT", "HITS", "REACH", "REACHES", "TOUCH", "TOUCHES", "BREAK", "BREAKS", "CROSS", "CROSSES", "GETS", "GOES",
    "DROPS", "FALLS", "RISES", "TESTS", "RETESTS", "PULLS", "COMES", "TRADES",
};

// Whether `word`, ending at `end` right after "if", opens a move of the price the condition waits
// for: "it", "the price" or an instrument, then one of the moves above, or a level's side and its
// price. Reads two words on at most; `reach` is kept past them.
bool opens_price_move(std::string_view text, std::string_view word, size_t end, size_t& reach)
{
    size_t at = skip_blanks(text, end);
    // Or the price itself beyond a level: "Cancel if above 2350", "Close if below 2330".
    if (word == "ABOVE" || word == "BELOW" || word == "UNDER" || word == "OVER") {
        reach = std::max(reach, at + 1);
        return at < text.size() && is_digit(text[at]);
    }
    if (word != "IT" && word != "THE" && !names_instrument(word))
        return false;
    std::string_view next = word_from(text, at);
    reach = std::max(reach, at + next.size() + 1);
    if (word == "THE") {
        if (next != "PRICE" && !names_instrument(next))
            return false;
        at = skip_blanks(text, at + next.size());
        next = word_from(text, at);
    }
    reach = std::max(reach, at + next.size() + 1);
    return contains(price_moves, next);
}

// Whether the words after an "if" ending at `end` leave the choice to the reader: "if you want",
// "if you like", "if you wish", "if you prefer", "if you'd like".
bool leaves_choice(std::string_view text, size_t end)
{
    size_t at = skip_blanks(text, end);
    if (word_from(text, at) != "YOU")
        return false;
    at += 3;
    if (size_t apostrophe = at < text.size() ? apostrophe_at(text, at) : 0; apostrophe && word_from(text, at + apostrophe) == "D")
        at += apostrophe + 1;
    std::string_view wish = word_from(text, skip_blanks(text, at));
    return wish == "WANT" || wish == "LIKE" || wish == "WISH" || wish == "PREFER";
}

// Whether `word`, at `at`, ends words that leave the choice to the reader: "your choice", "your
// call", "your decision", "at your (own) discretion", "up to you", "the choice is yours",
// "optional", whatever they are said of.
bool choice_words_end(std::string_view text, size_t at, std::string_view word)
{
    if (word != "CHOICE" && word != "CALL" && word != "DECISION" && word != "DISCRETION" && word != "YOU" && word != "YOURS"
        && word != "OPTIONAL" && word != "OPTIONALLY")
        return false;
    std::string_view before = word_before(text, at);
    std::string_view earlier = word_before(text, static_cast<size_t>(before.data() - text.data()));
    if (before == "OWN")
        before = std::exchange(earlier, word_before(text, static_cast<size_t>(earlier.data() - text.data())));
    bool leaves = word.starts_with("OPTIONAL") || (word == "YOU" && before == "TO" && earlier == "UP")
        || (word == "YOURS" && before == "IS" && (earlier == "CHOICE" || earlier == "CALL" || earlier == "DECISION"))
        || (word != "YOU" && word != "YOURS" && before == "YOUR");
    return leaves;
}

// Asked of every word of a long text: most are let go by their first letter, here, without a call.
[[gnu::always_inline]] inline bool ends_choice_words(std::string_view text, size_t at, std::string_view word)
{
    if (word[0] != 'C' && word[0] != 'D' && word[0] != 'Y' && word[0] != 'O')
        return false;
    return choice_words_end(text, at, word);
}

// Whether the words leaving the choice to the reader are said of something: "your call on EURUSD".
// Said of another instrument than the instruction's ("Close GOLD, your call on EURUSD") they leave
// the choice of that one only.
bool choice_said_of(std::string_view text, size_t at, std::string_view word)
{
    std::string_view after = word_from(text, skip_blanks(text, at + word.size()));
    return after == "ON" || after == "FOR" || after == "WITH";
}

// The number of words in [from, to) that the reading for conditions knows nothing of: not an
// instruction, a word of time, of condition, of negation or another it lists.
size_t unknown_words(std::string_view text, size_t from, size_t to)
{
    size_t count = 0;
    for (size_t i = from; i < to;) {
        if (!is_letter(text[i]) || (i > 0 && (is_letter(text[i - 1]) || is_digit(text[i - 1])))) {
            ++i;
            continue;
        }
        std::string_view word = word_from(text, i);
        count += kinds_of(word) == 0;
        i += word.size();
    }
    return count;
}

// Whether the words leaving the choice at `at`, ending at `end`, open their sentence, and the
// instruction after them at `next` is all the sentence says, in one clause: "Optional close half.
// Move SL to BE". Joined to another ("Optional close half, move SL to BE", "... and move SL to BE")
// they may leave both. On a line holding any other word the reading for conditions does not know
// (an instrument, a ticker, a remark) the line is left to the reader as before: what it names is
// read with the whole line in view ("Optional: close EURUSD. Move SL to BE" may move another
// trade's stop). `text` is one line; `unknown` counts its unknown words, worked out once.
bool heads_lone_instruction(std::string_view text, size_t at, size_t end, size_t next, std::optional<size_t>& unknown)
{
    // Over the words that lead to `at` ("your call", "up to you", "at your discretion").
    static constexpr std::array<std::string_view, 6> leads = { "YOUR", "UP", "TO", "AT", "OWN", "THE" };
    size_t back = at;
    while (back > 0) {
        char c = text[back - 1];
        if (is_letter(c)) {
            std::string_view lead = word_before(text, back);
            if (!contains(leads, lead) || (lead.data() > text.data() && is_digit(lead.data()[-1])))
                return false;
            back = static_cast<size_t>(lead.data() - text.data());
            continue;
        }
        if (is_digit(c))
            return false;
        if (c == '\n' || c == '!' || c == '?' || (c == '.' && ends_clause(text, back - 1)))
            break;
        --back;
    }
    for (size_t to = next; to < text.size() && text[to] != '\n' && text[to] != '!' && text[to] != '?'
         && !(text[to] == '.' && ends_clause(text, to));) {
        std::string_view word = is_letter(text[to]) ? word_from(text, to) : std::string_view {};
        if (word == "AND" || word == "THEN" || (word.empty() && (ends_clause(text, to) || text[to] == '&' || text[to] == '+')))
            return false;
        to += std::max<size_t>(word.size(), 1);
    }
    if (!unknown)
        unknown = unknown_words(text, 0, text.size());
    return *unknown == unknown_words(text, back, end);
}

// Where the `count` runs of a text from `at` on end. A run is a word with its digits, points and
// colons, a run of blanks, or any other single character.
size_t runs_ahead(std::string_view text, size_t at, int count)
{
    auto kind = [](char c) {
        if (is_letter(c) || is_digit(c) || c == '.' || c == ':')
            return 1;
        return c == ' ' || c == '\t' ? 2 : 0;
    };
    for (int n = 0; n < count && at < text.size(); ++n) {
        int run = kind(text[at++]);
        while (run != 0 && at < text.size() && kind(text[at]) == run)
            ++at;
    }
    return at;
}

enum class LaterTime { none, today, later_day };

// What a word names of when with the words beside it: a time later today ("Close all EOD", "close
// gold in the evening", "end of day", "at market close") or on a later day ("before the weekend",
// "by Friday close", "end of week"). Closing now would close what the trader holds until then.
// `lead` is the word before `previous`; `next` reads the word from a place on.
template <typename Next>
LaterTime names_later_time(std::string_view text, std::string_view word, std::uint32_t kinds, size_t end,
    std::string_view previous, std::uint32_t previous_kinds, std::string_view lead, Next&& next)
{
    // A weekday after a deadline ("by Friday", "before Friday close", "by this Friday").
    if (kinds & weekday) {
        bool deadline = (previous_kinds & met_by_now) || ((previous_kinds & day_lead) && (lead == "BY" || lead == "BEFORE"));
        return deadline ? LaterTime::later_day : LaterTime::none;
    }
    auto after = [&text](std::string_view read) { return static_cast<size_t>(read.data() - text.data()) + read.size(); };
    bool the_or_this = previous == "THE" || previous == "THIS";
    switch (word[0]) {
    case 'E':
        if (word == "EOD")
            return LaterTime::today;
        if (word == "EOW")
            return LaterTime::later_day;
        if (word == "EVENING")
            return the_or_this ? LaterTime::today : LaterTime::none;
        if (word == "END") {
            std::string_view of = next(end);
            if (of != "OF")
                return LaterTime::none;
            std::string_view span = next(after(of));
            if (span == "THE" || span == "THIS")
                span = next(after(span));
            if (span == "WEEK")
                return LaterTime::later_day;
            return span == "DAY" || span == "SESSION" ? LaterTime::today : LaterTime::none;
        }
        return LaterTime::none;
    case 'A':
        return the_or_this ? LaterTime::today : LaterTime::none;
    case 'M': {
        std::string_view turn = next(end);
        return turn == "CLOSE" || turn == "CLOSES" || turn == "CLOSING" || turn == "OPEN" ? LaterTime::today : LaterTime::none;
    }
    case 'W':
        if (previous == "THIS")
            return LaterTime::later_day;
        if (previous == "THE")
            previous = lead;
        return previous == "BEFORE" || previous == "BY" || previous == "AT" || previous == "ON" || previous == "OF"
            ? LaterTime::later_day
            : LaterTime::none;
    default:
        return LaterTime::none;
    }
}

// What the reading of a text for conditions keeps from word to word, from where it goes on.
struct ConditionScan {
    // Where the next word, number or mark starts.
    size_t i = 0;
    std::string_view previous;
    // The previous word as written: "@" where it reads "AT".
    std::string_view previous_written;
    std::uint32_t previous_kinds = 0;
    std::uint32_t before_previous_kinds = 0;
    bool clause_begun = false;
    bool clause_instructs = false;
    // Whether the last "at" or "on" opened its clause or followed an instruction in it.
    bool lead_defers = false;
    // The clause says not to ("don't move SL", "no need to close") before its instruction.
    bool clause_negated = false;
    bool negated_before = false; // the word before says not to
    // A negation waits for the instruction it holds; a word of another kind ends the wait.
    bool negation_pending = false;
    // The clause puts its instruction off to a later day, unless it also says to act now or sets
    // a deadline that acting now meets ("close all now, we don't hold it tonight", "close EURUSD
    // by tonight").
    bool clause_later = false;
    bool clause_now = false;
    // The clause already gave its new level ("move SL to 2345 at 2350").
    bool clause_priced = false;
    // The clause is a close so far: a price after "at" is the one it waits for. One that said
    // "now" first tells where the price stands ("close now at 2345").
    bool clause_closing = false;
    // The clause closes "here", where the price stands ("close gold here at 2345").
    bool clause_here = false;
    // The clause sets a deadline that acting now meets ("close half before NFP at 13:30").
    bool clause_deadline = false;
    bool line_if = false;
    bool line_deadline = false;
    size_t clause_start = 0;
    bool clause_listed = false;
    // The last clause on the line that held a word, and whether it instructs: a word that leaves the
    // choice to the reader in a clause of its own leaves that one's instruction.
    size_t last_clause_start = 0;
    bool last_clause_instructs = false;
    // Whether that clause said to act now, or was put off itself.
    bool last_clause_now = false;
    // Whether that clause ended its sentence.
    bool last_clause_ended_sentence = false;
    // Whether a clause was put off to a later day; known only at its end, where a "now" may have
    // come.
    bool put_off = false;
    // The clause names nothing but a later day ("Tomorrow, close all", "On Monday: close all"):
    // the day goes with the rest of its sentence.
    bool clause_only_day = true;
    bool sentence_later = false;
    // Whether the last "at" opened its clause, a price came after it, and a number since the
    // last word ("SL at 2355 TP at 2330" holds no "at TP").
    bool at_opens_clause = false;
    bool price_leads = false;
    bool number_since_word = false;
    // The first word for now in the clause searched last after a word of advice, and where the
    // search ended.
    size_t now_at = std::string_view::npos;
    size_t now_searched = 0;
    // Where an "and" that may part two instructions stands, until the word after it is read.
    size_t and_at = std::string_view::npos;
    size_t and_end = 0;
    // A condition in the clause, before it in its sentence, or anywhere on the line.
    bool clause_conditioned = false;
    // The clause's condition came before its instruction ("At TP1 close half") and so holds what
    // follows in the sentence too. One after it ("Close half at 2345, SL to BE now") is the price
    // of that instruction alone.
    bool clause_condition_leads = false;
    bool sentence_conditioned = false;
    bool sentence_instructs = false;
    bool line_conditioned = false;
    // One past the last character read so far, the text's end counting as one: the state holds for
    // any longer text starting alike while it is no more than the text's length.
    size_t reach = 0;
};

// The reading of holds_condition below, from the state `scan` on. With `resume` (and without
// `held`), the reading keeps there the last state that any longer text starting with this one
// reaches as well, to go on from. With `unheld` (and `held`), it is set where the reading without
// `held` would say yes: up to the first place that one stops at, both readings keep the same state.
// Whether the point at `at` stands inside an instrument's name with a broker's suffix ("USDJPY.m",
// "GU.m"), where it ends no clause.
bool inside_name(std::string_view text, size_t at)
{
    if (at == 0 || at + 1 >= text.size() || !is_letter(text[at + 1]))
        return false;
    size_t from = at;
    while (from > 0 && (is_letter(text[from - 1]) || is_digit(text[from - 1])))
        --from;
    size_t to = at + 1;
    while (to < text.size() && is_letter(text[to]))
        ++to;
    // A suffix is a few letters ending the word; a run of words joined by points ("SL.TO.BE") is
    // none, and is let go without asking for each of them.
    auto joins = [&text](size_t i) {
        return text[i] == '.' || text[i] == '_' || text[i] == '-' || is_digit(text[i]);
    };
    if (at - from < 2 || to - at > 5 || (from > 0 && joins(from - 1))
        || (to < text.size() && joins(to) && to + 1 < text.size() && is_letter(text[to + 1])))
        return false;
    return token_names_instrument(text.substr(from, to - from));
}

bool share_follows(std::string_view text, size_t end);

// Whether the number at `at`, after "on", is a price or a target a close waits for ("book profits on
// 2360", "on 1st TP"), not the share or volume it closes ("on 1/3", "on 25%", "on 2 of 3 lots").
bool price_after_on(std::string_view text, size_t at)
{
    // A distance in pips or points is a price as well: "book profits on 30 pips" waits as "at" does.
    static constexpr std::array<std::string_view, 3> counted = { "OF", "LOT", "LOTS" };
    // An order before a trade ("Move SL on 2nd trade to BE") names which trade, as "on the second
    // entry" does; read as a price, the instruction waited and its refusal was lost.
    static constexpr std::array<std::string_view, 4> ordinals = { "ST", "ND", "RD", "TH" };
    static constexpr std::array<std::string_view, 5> trades = { "TRADE", "ENTRY", "POSITION", "ORDER", "ONE" };
    size_t end = number_end(text, at);
    std::string_view after = word_from(text, skip_blanks(text, end));
    if (contains(ordinals, after) && after.data() == text.data() + end
        && contains(trades, word_from(text, skip_blanks(text, end + after.size()))))
        return false;
    return !share_follows(text, at) && !contains(counted, after);
}

// The word before a target that "the" or its order ("first", "1st", "next") stands between: "AT" of
// "at the first TP", "ON" of "on the 2nd target". Before any other word, that word.
std::string_view lead_before_target(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 9> ordered = { "THE", "FIRST", "SECOND", "THIRD", "FOURTH", "FIFTH",
        "NEXT", "LAST", "FINAL" };
    std::string_view word = word_before(text, at);
    for (int words = 0; words < 3; ++words) {
        auto start = static_cast<size_t>(word.data() - text.data());
        // The digit first: asked at every target of a long line, the words would cost a call each.
        if (start > 0 && is_digit(text[start - 1]) && (word == "ST" || word == "ND" || word == "RD" || word == "TH")) {
            while (start > 0 && is_digit(text[start - 1]))
                --start;
        } else if (!contains(ordered, word)) {
            return word;
        }
        word = word_before(text, start);
    }
    return word;
}

// Whether `word`, right before "on" and a price, ends the share or the rest a close closes: "close
// 50% on 2360", "close 1/3 on 2360", "close the rest on 2360". After any other word "on" may tell
// where the price stands ("close half as we are on 2360").
bool share_closed_before(std::string_view text, std::string_view word)
{
    static constexpr std::array<std::string_view, 5> rest = { "REST", "REMAINING", "REMAINDER", "RUNNER", "RUNNERS" };
    if (!word.empty())
        return contains(rest, word);
    size_t end = static_cast<size_t>(word.data() - text.data());
    return end > 0 && (text[end - 1] == '%' || is_digit(text[end - 1]));
}

// Whether `part` is a price after "at" or "@" and nothing more ("At 2350", "@ 2350 🎯"), however
// written ("At 2,350", "At 2350-2355").
bool only_price_after_at(std::string_view part)
{
    size_t at = 0;
    while (at < part.size() && !is_letter(part[at]) && !is_digit(part[at]) && part[at] != '@')
        ++at;
    if (at < part.size() && part[at] == '@')
        ++at;
    else if (word_from(part, at) == "AT")
        at += 2;
    else
        return false;
    at = skip_blanks(part, at);
    if (at < part.size() && part[at] == ':')
        at = skip_blanks(part, at + 1);
    if (at == part.size() || !is_digit(part[at]))
        return false;
    return std::none_of(part.begin() + static_cast<std::ptrdiff_t>(at), part.end(), is_letter);
}

// Whether a clause after an instruction names nothing but when ("end of day", "EOD", "in 2 hours",
// "before the weekend", "after NFP"): that times the instruction. One that says something else with
// its time ("EOD recap to follow", "tomorrow we trade again") leaves the instruction for now.
bool names_only_when(std::string_view clause)
{
    // With the clock or the session it is told by ("EOD NY time") and a word to the reader ("EOD guys").
    static constexpr std::array<std::string_view, 44> time_words = { "AT", "IN", "AFTER", "WITHIN", "UNTIL", "TILL", "THE",
        "OF", "DAY", "SESSION", "CLOSE", "CLOSES", "CLOSING", "OPEN", "TODAY", "MORNING", "NIGHT", "A", "AN", "FEW",
        "COUPLE", "H", "M", "S", "TRADING", "TIME", "SERVER", "GMT", "UTC", "EST", "NY", "NEW", "YORK", "LONDON", "TOKYO",
        "ASIAN", "PLEASE", "PLS", "PLZ", "GUYS", "TEAM", "TRADERS", "EVERYONE", "ALL" };
    for (size_t i = 0; i < clause.size();) {
        if (!is_letter(clause[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < clause.size() && is_letter(clause[end]))
            ++end;
        std::string_view word = clause.substr(i, end - i);
        if (!(kinds_of(word) & (later_word | weekday | day_lead | later_time | met_by_now)) && !contains(time_words, word)
            && !contains(waited_spans, word) && !contains(news_words, word))
            return false;
        i = end;
    }
    return true;
}

// Whether `word` is `literal`, compared byte by byte: the words the reading of conditions asks of at
// every word or number are short, and a library call for each costs more than the comparison.
[[gnu::always_inline]] inline bool is_word(std::string_view word, std::string_view literal)
{
    return word.size() == literal.size() && std::equal(literal.begin(), literal.end(), word.begin());
}

// Whether the reading of conditions asks after `word` by name, beyond its kinds: the words of a
// choice left to the reader, of a wait, "here", "then", "profit", a polite word, and the negations
// read after "and". Any other word of no kind does the same to what is read, whatever it is.
bool conditions_ask_by_name(std::string_view word)
{
    switch (word[0]) {
    case 'C':
        return is_word(word, "CHOICE") || is_word(word, "CALL");
    case 'D':
        return is_word(word, "DECISION") || is_word(word, "DISCRETION") || is_word(word, "DO") || is_word(word, "DON")
            || is_word(word, "DONT") || contains(waited_spans, word);
    case 'Y':
        return is_word(word, "YOU") || is_word(word, "YOURS");
    case 'O':
        return word.starts_with("OPTIONAL");
    case 'H':
        return is_word(word, "H") || is_word(word, "HERE") || contains(waited_spans, word);
    case 'M':
        return is_word(word, "M") || contains(waited_spans, word);
    case 'W':
        return contains(waited_spans, word);
    case 'T':
        return is_word(word, "THEN");
    case 'P':
        return is_word(word, "PROFIT") || is_word(word, "PROFITS") || contains(polite_words, word);
    case 'K':
        return contains(polite_words, word);
    case 'N':
        return is_word(word, "NEVER");
    default:
        return false;
    }
}

// Words after "and" that open a saying of the channel's own, a farewell or news ("Close all and see
// you tomorrow", "... and we trade again next week"): a time in it is not the instruction's.
constexpr std::array<std::string_view, 6> says_other_after_and = { "SEE", "ENJOY", "HAVE", "WE", "I", "TALK" };

bool read_conditions(std::string_view text, ConditionScan& scan, std::vector<Span>* held, bool* earlier, ConditionScan* resume,
    bool* unheld = nullptr)
{
    auto& i = scan.i;
    auto& previous = scan.previous;
    auto& previous_written = scan.previous_written;
    auto& previous_kinds = scan.previous_kinds;
    auto& before_previous_kinds = scan.before_previous_kinds;
    auto& clause_begun = scan.clause_begun;
    auto& clause_instructs = scan.clause_instructs;
    auto& lead_defers = scan.lead_defers;
    auto& clause_negated = scan.clause_negated;
    auto& negated_before = scan.negated_before;
    auto& negation_pending = scan.negation_pending;
    auto& clause_later = scan.clause_later;
    auto& clause_now = scan.clause_now;
    auto& clause_priced = scan.clause_priced;
    auto& clause_closing = scan.clause_closing;
    auto& clause_here = scan.clause_here;
    auto& clause_deadline = scan.clause_deadline;
    auto& line_if = scan.line_if;
    auto& line_deadline = scan.line_deadline;
    auto& clause_start = scan.clause_start;
    auto& clause_listed = scan.clause_listed;
    auto& last_clause_start = scan.last_clause_start;
    auto& last_clause_instructs = scan.last_clause_instructs;
    auto& put_off = scan.put_off;
    auto& clause_only_day = scan.clause_only_day;
    auto& at_opens_clause = scan.at_opens_clause;
    auto& price_leads = scan.price_leads;
    auto& number_since_word = scan.number_since_word;
    auto& now_at = scan.now_at;
    auto& now_searched = scan.now_searched;
    auto& and_at = scan.and_at;
    auto& and_end = scan.and_end;
    auto& line_conditioned = scan.line_conditioned;
    auto& reach = scan.reach;
    // The clauses a condition on the line leaves to act now.
    std::vector<Span> acting_now;
    // How many words of the line the reading knows nothing of, once asked.
    std::optional<size_t> unknown_on_line;
    // The clauses of the line so far that instruct with no condition, no negation and no later
    // day. A price that a later clause's own instruction waits for leaves them to act now ("Move
    // SL to 2345 and close half @ 2350"); a condition before them or leading its clause holds them.
    std::vector<Span> acting_before;
    // Captures the state whole, not each of its fields: the reading of a long line's growing prefixes
    // sets the closure up once for each.
    auto new_clause = [&scan, text, held, &acting_now, &acting_before](size_t at) {
        if (scan.clause_later && scan.clause_instructs && !scan.clause_now && !scan.clause_deadline) {
            scan.put_off = true;
            if (held && !scan.clause_listed)
                held->emplace_back(scan.clause_start, at);
        }
        // A clause of only a wait right after an instruction, parted from it by a mark or an emoji
        // ("Close GOLD 🔥 in 2 h", "Close GOLD, in 2 hours"), times that instruction as the wait
        // does in its own clause; so does one of only a price after "at" ("Close GOLD 🔥 at 2350").
        // A sentence after the instruction's times it only when it is nothing but the wait ("Close
        // GOLD. Tomorrow"): "Close GOLD. Tomorrow we trade again" closes now.
        // An entry's price after its levels is none of that ("BUY LIMIT GOLD SL 2330 TP 2360 🔥 @ 2340").
        bool priced_after = !scan.clause_later && !scan.clause_instructs && scan.clause_begun
            && scan.last_clause_instructs && !scan.last_clause_now && scan.clause_start < at
            && only_price_after_at(text.substr(scan.clause_start, at - scan.clause_start))
            && !any_token(text.substr(0, scan.clause_start),
                [](std::string_view token) { return side_from_word(token).has_value(); });
        if ((scan.clause_later && !scan.clause_instructs && !scan.clause_now && !scan.clause_deadline
                && scan.clause_begun && scan.last_clause_instructs && !scan.last_clause_now && !scan.sentence_later
                && names_only_when(text.substr(scan.clause_start, at - scan.clause_start)))
            || priced_after) {
            size_t first = scan.clause_start;
            while (first < at && !is_letter(text[first]))
                ++first;
            std::string_view lead = word_from(text, first);
            // "At", "by" or "before" a later time as well ("Close all, at market close", "Close all,
            // before the weekend"): a deadline acting now meets is no wait, and a price is read above.
            if (priced_after || lead == "IN" || lead == "AFTER" || lead == "WITHIN" || lead == "AT"
                || (kinds_of(lead) & (later_word | weekday | day_lead | later_time | met_by_now))) {
                scan.put_off = true;
                if (held) {
                    std::erase_if(
                        acting_before, [&](const Span& span) { return span.first == scan.last_clause_start; });
                    held->emplace_back(scan.last_clause_start, at);
                }
            }
        }
        bool acts
            = scan.clause_instructs && !scan.clause_negated && !scan.clause_conditioned && !scan.sentence_conditioned;
        if (held && scan.clause_now && acts)
            acting_now.emplace_back(scan.clause_start, at);
        else if (held && acts && !scan.line_conditioned && !(scan.clause_later && !scan.clause_deadline))
            acting_before.emplace_back(scan.clause_start, at);
        if (scan.clause_later && scan.clause_only_day && !scan.clause_now)
            scan.sentence_later = true;
        if (scan.clause_conditioned && scan.clause_condition_leads)
            scan.sentence_conditioned = true;
        if (scan.clause_instructs)
            scan.sentence_instructs = true;
        if (at == text.size() || std::string_view(".!?\n").find(text[at]) != std::string_view::npos) {
            scan.sentence_conditioned = scan.sentence_conditioned && !scan.sentence_instructs;
            scan.sentence_later = scan.sentence_instructs = false;
        }
        if (scan.clause_begun) {
            scan.last_clause_start = scan.clause_start;
            scan.last_clause_instructs = scan.clause_instructs;
            scan.last_clause_now = scan.clause_now || (scan.clause_later && !scan.clause_deadline);
            scan.last_clause_ended_sentence
                = at == text.size() || std::string_view(".!?").find(text[at]) != std::string_view::npos;
        }
        scan.clause_begun = scan.clause_instructs = scan.clause_negated = scan.clause_now = scan.clause_conditioned
            = scan.clause_condition_leads = false;
        scan.clause_later = scan.sentence_later;
        scan.clause_only_day = true;
        scan.clause_priced = scan.clause_closing = scan.clause_here = scan.clause_deadline = scan.negation_pending
            = false;
        scan.and_at = std::string_view::npos;
        if (scan.clause_listed)
            held->back().second = at;
        scan.clause_listed = false;
        scan.clause_start = at + 1;
    };
    // Where the post's first instruction word stands (the text's end for none), found once when
    // first asked.
    std::optional<size_t> first_instruction_at;
    auto first_instruction = [&] {
        reach = std::max(reach, text.size() + 1);
        if (!first_instruction_at) {
            first_instruction_at = text.size();
            any_token(text, [&](std::string_view token) {
                // A token takes the points and dashes after its word: "CLOSE." is "CLOSE".
                while (token.size() > 1 && !is_letter(token.back()) && !is_digit(token.back()))
                    token.remove_suffix(1);
                if ((kinds_of(token) & instruction_word) == 0)
                    return false;
                first_instruction_at = static_cast<size_t>(token.data() - text.data());
                return true;
            });
        }
        return *first_instruction_at;
    };
    // Where each word for now next occurs from the last condition on, as letters anywhere.
    std::array<size_t, now_words.size()> now_ahead {};
    // A condition found at `at`: whether the reading can stop there. Without `held` it can; with
    // it the reading goes on while a clause further on may still act now.
    // Where the reading without `held` stops, saying yes.
    auto stops_unheld = [unheld] {
        if (unheld)
            *unheld = true;
    };
    auto condition = [&scan, &stops_unheld, held, &now_ahead, text](size_t at) {
        stops_unheld();
        scan.clause_condition_leads = scan.clause_condition_leads || !scan.clause_instructs;
        scan.clause_conditioned = scan.line_conditioned = true;
        if (!held)
            return true;
        bool none = true;
        for (size_t k = 0; k < now_words.size(); ++k) {
            if (now_ahead[k] != std::string_view::npos && now_ahead[k] < at)
                now_ahead[k] = text.find(now_words[k], at);
            none = none && now_ahead[k] == std::string_view::npos;
        }
        return none;
    };
    // The line held whole, but for the clauses that act now.
    auto line_held = [&] {
        if (!held || acting_now.empty())
            return true;
        std::sort(acting_now.begin(), acting_now.end());
        held->clear();
        size_t from = 0;
        for (auto [start, end] : acting_now) {
            held->emplace_back(from, start);
            from = end;
        }
        held->emplace_back(from, text.size());
        return false;
    };
    // What is read past the word, number or mark at hand is kept in `reach`, so that a state any
    // longer text starting with this one reaches too is known: one reached having read nothing at or
    // past the text's end. A word's own end needs no keeping: the next one starts there, inside the
    // text, and a text that ends in it is read on from before it.
    auto next_word = [&](size_t at) {
        size_t from = skip_blanks(text, at);
        std::string_view word = from < text.size() ? word_from(text, from) : std::string_view();
        reach = std::max(reach, from + word.size() + 1);
        return word;
    };
    // A blank ends no clause and looks only at the character after it: the blanks after a word or a
    // number are read in its own step, and a run of them in one.
    auto past_blanks = [&](size_t at) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        if (resume)
            reach = std::max(reach, at);
        return at;
    };
    // is_clock reads up to three digits, then two more after a colon or point and one past them, and
    // the word after those or "am" or "pm" over blanks.
    auto clock_at = [&](size_t at) {
        size_t digits = at;
        while (resume && digits < text.size() && is_digit(text[digits]) && digits - at < 3)
            ++digits;
        if (resume)
            reach = std::max({ reach, digits + 4, skip_blanks(text, digits) + 3 });
        if (resume && digits < text.size() && text[digits] == '.')
            next_word(digits + 3);
        return is_clock(text, at);
    };
    // An apostrophe, point or comma looks at the character after it; a point inside a name at the
    // letters after it and two more; a slash at the blanks after it and one more.
    auto mark_read = [&](size_t at) {
        if (text[at] == '.')
            return runs_ahead(text, at + 1, 1) + 2;
        if (text[at] == '/')
            return skip_blanks(text, at + 1) + 1;
        return at + (text[at] == '\xE2' ? 4 : text[at] == '\'' || text[at] == ',' ? 2 : 1);
    };
    while (i < text.size()) {
        if (resume && reach <= text.size())
            *resume = scan;
        if (text[i] == '\n') {
            new_clause(i);
            acting_before.clear();
            previous = {};
            previous_kinds = before_previous_kinds = 0;
            lead_defers = negated_before = line_if = line_deadline = price_leads = last_clause_instructs = false;
            ++i;
            continue;
        }
        if (is_digit(text[i])) {
            // A close beside a price waits for it as one "at" it does: "close GOLD above 2360", "book
            // profits near 2360", "book profits on 2360". Only right after what is closed: "unless
            // price closes above 2350" tells where the price goes. A cancel right before "above" or
            // "below" a price waits for it as "cancel if above 2350" does.
            bool beyond = previous == "ABOVE" || previous == "BELOW";
            // What follows a number after "on" tells a price from a share or an order: a few runs on.
            if (resume && is_word(previous, "ON"))
                reach = std::max(reach, runs_ahead(text, i, 8) + 1);
            bool near_price = !clause_now && !clause_here && !clause_deadline
                && (beyond || previous == "NEAR" || previous == "AROUND" || previous == "OVER" || previous == "UNDER"
                    || (is_word(previous, "ON") && !number_since_word && price_after_on(text, i)))
                && [&] {
                       auto closed = word_before(text, static_cast<size_t>(previous_written.data() - text.data()));
                       if (clause_closing && (closed_before_price(closed) || (is_word(previous, "ON") && share_closed_before(text, closed))))
                           return true;
                       auto cancels = [](std::string_view word) {
                           return word == "CANCEL" || word == "CANCELLED" || word == "CANCELED";
                       };
                       // "Cancel GOLD above 2350" as well.
                       return beyond && (cancels(closed) || (names_instrument(closed)
                                  && cancels(word_before(text, static_cast<size_t>(closed.data() - text.data())))));
                   }();
            if (((previous_kinds & at_word) && lead_defers
                    && ((before_previous_kinds & (deferring_price | level_after_to)) || clause_priced
                        || (!clause_deadline && (clock_at(i) || (clause_closing && !clause_now && !clause_here)))))
                || near_price) {
                // The price is that of the instruction before it in its clause alone.
                if (earlier && clause_instructs && !line_conditioned && !acting_before.empty()) {
                    acting_now.insert(acting_now.end(), acting_before.begin(), acting_before.end());
                    acting_before.clear();
                    *earlier = true;
                }
                if (condition(i))
                    return line_held();
            }
            if ((previous_kinds & to_word) && clause_instructs)
                clause_priced = true;
            size_t end = number_end(text, i);
            // Past a point or colon the number's end looks at the next character.
            if (resume)
                reach = std::max(reach, end + (end < text.size() && (text[end] == '.' || text[end] == ':') ? 2 : 1));
            // "Take 50%" closes that share as "close 50%" does ("take 50% at 2345" waits for the
            // price); "take profit at 2360" names a target.
            if (previous == "TAKE" && percent_at(text, skip_blanks(text, end)))
                clause_closing = true;
            // The look for a percent reads up to the character after "PERCENT".
            if (previous == "TAKE")
                reach = std::max(reach, skip_blanks(text, end) + 8);
            // A price that opens its clause after "at" puts off the instruction right after it:
            // "At 2360 close half", "At 2360, move SL to BE".
            if ((previous_kinds & at_word) && at_opens_clause)
                price_leads = true;
            number_since_word = true;
            and_at = std::string_view::npos;
            i = past_blanks(end);
            continue;
        }
        // "@" before a price is "at".
        bool at_sign = text[i] == '@';
        if (!is_letter(text[i]) && !at_sign) {
            if (text[i] == ' ') {
                i = past_blanks(i);
                continue;
            }
            // An apostrophe inside a word ("don't") ends no clause.
            if (resume)
                reach = std::max(reach, mark_read(i));
            size_t apostrophe = apostrophe_at(text, i);
            if (apostrophe && i > 0 && is_letter(text[i - 1]) && i + apostrophe < text.size() && is_letter(text[i + apostrophe])) {
                i += apostrophe;
                continue;
            }
            if ((ends_clause(text, i) && !(text[i] == '.' && inside_name(text, i)))
                || (text[i] == '/' && parts_clauses(text, i)))
                new_clause(i);
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (!at_sign && end < text.size() && is_letter(text[end]))
            ++end;
        // The word lies inside the text: viewed in place, without the library's bounds check.
        std::string_view written(text.data() + i, end - i);
        std::string_view word = at_sign ? std::string_view("AT") : written;
        std::uint32_t kinds = kinds_of(word);
        // A word of no kind, not asked after by name, inside a clause and not after "if", is read
        // here: most words of a long text are such, and the steps below would each let it go. "@"
        // reads as "AT", which has a kind; "if" and a deadline on one line end the reading at once.
        if (kinds == 0 && clause_begun && !(previous_kinds & if_word) && !conditions_ask_by_name(word)
            && !(and_at != std::string_view::npos && contains(says_other_after_and, word))) {
            and_at = std::string_view::npos;
            clause_only_day = price_leads = number_since_word = negation_pending = negated_before = false;
            if (put_off && !held)
                return true;
            before_previous_kinds = previous_kinds;
            previous = word;
            previous_written = written;
            previous_kinds = kinds;
            i = past_blanks(end);
            continue;
        }
        if ((kinds & entry_level) && (previous_kinds & to_word))
            kinds |= level_after_to;
        // "No later than 22:00" sets a deadline that acting now meets.
        if ((kinds & later_word) && word == "LATER" && next_word(end) == "THAN")
            kinds = met_by_now | deadline;
        // "Exit all at once" acts now.
        bool at_once = (kinds & condition_word) && (previous_kinds & at_word) && word == "ONCE";
        // "After" a later time names when, no condition: "Close all after the weekend" waits for it,
        // and "..., see you after the weekend" leaves the close before it now.
        bool after_time = false;
        if ((kinds & condition_word) && word[0] == 'A' && word == "AFTER") {
            std::string_view when = next_word(end);
            if (when == "THE" || when == "THIS")
                when = next_word(static_cast<size_t>(when.data() - text.data()) + when.size());
            after_time = !when.empty() && (kinds_of(when) & (later_time | weekday | later_word));
            clause_later = clause_later || after_time;
        }
        if ((kinds & condition_word) && !at_once && !after_time && condition(i))
            return line_held();
        // "If" opening its clause ties what follows to what it says ("If it hits 2360, close
        // half", "If in doubt close half"), as "in case" and "should" before what it asks of the
        // price do ("In case it drops, close half", "Should it hit 2360, close half"). After an
        // instruction "if" may tell when it holds now ("Cancel the limit if not triggered").
        if (!clause_begun && ((kinds & if_word) || opens_condition(text, word, end, reach)) && condition(i))
            return line_held();
        // After it, "if you want" leaves the instruction of its clause to the reader as a word of
        // advice before it does: "Close half if you want", "Take partials if you wish". The look reads
        // blanks, "you", an apostrophe (three characters at most) and "d", blanks and a word.
        if ((kinds & if_word) && clause_instructs)
            reach = std::max(reach, runs_ahead(text, end, 8) + 1);
        if ((kinds & if_word) && clause_instructs && leaves_choice(text, end)) {
            clause_negated = true;
            if (!clause_listed) {
                stops_unheld();
                if (!held)
                    return true;
                held->emplace_back(clause_start, text.size());
                clause_listed = true;
            }
        }
        // "Your choice", "your call", "up to you", "optional" leave an instruction to the reader: that
        // of their own clause ("Take partials your choice"), or, in a clause of their own, that of the
        // clause before ("Close GOLD now, take partials on EURUSD, your choice", "Take partials
        // (optional)"). Before any instruction they leave the line's ("Your call: close half").
        bool choice = ends_choice_words(text, i, word);
        if (choice)
            next_word(end);
        // Said of an instrument or a trade ("Take partials, your call on EURUSD"), they leave the
        // instruction to the reader all the same where that names no other instrument. Where it
        // names none, said of an instrument, neither may what heads the post before its first
        // instruction ("GOLD 🔥 / Close half now. Your choice on EURUSD": the close is gold's).
        if (choice && choice_said_of(text, i, word)) {
            size_t from = clause_instructs ? clause_start : last_clause_start;
            size_t of = skip_blanks(text, i + word.size());
            std::string_view object = word_from(text, skip_blanks(text, of + word_from(text, of).size()));
            reach = std::max(reach, static_cast<size_t>(object.data() - text.data()) + object.size() + 1);
            auto other = [object](std::string_view token) { return names_other_instrument(token, object); };
            choice = (clause_instructs || last_clause_instructs) && from <= i && !any_token(text.substr(from, i - from), other);
            if (choice && token_names_instrument(object) && first_instruction() >= from
                && !any_token(text.substr(from, i - from), token_names_instrument))
                choice = !any_token(text.substr(0, from), other);
        }
        bool choice_leads = false;
        if (choice) {
            stops_unheld();
            if (!held)
                return true;
            // Right before an instruction of their clause they leave that one, as a word of advice
            // does, and not the clause before: "Move SL to BE, optional close half", "... Optional:
            // close half".
            size_t next = end;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == ':'))
                ++next;
            std::string_view following = word_from(text, next);
            reach = std::max(reach, next + following.size() + 1);
            bool instruction_follows = (kinds_of(following) & instruction_word) != 0;
            // Before any instruction they leave the line's, but opening a sentence that holds one
            // instruction alone they leave that one: "Optional close half. Move SL to BE".
            if (!clause_instructs && !last_clause_instructs) {
                if (!instruction_follows || !heads_lone_instruction(text, i, end, next, unknown_on_line))
                    return true;
                // The line was read to its end for its words.
                reach = std::max(reach, text.size() + 1);
            }
            // After "and", "then", "&" or "+" joining it to an instruction before, such a word heads
            // a clause of its own, as after a comma: "Move SL to BE and optional close half".
            if (instruction_follows && clause_instructs && !previous.empty()) {
                size_t joiner = static_cast<size_t>(previous_written.data() - text.data());
                size_t mark = joiner + previous_written.size();
                while (mark < i && (text[mark] == ' ' || text[mark] == '\t'))
                    ++mark;
                bool marked = mark < i && (text[mark] == '&' || text[mark] == '+');
                if (marked) {
                    joiner = mark++;
                    while (mark < i && (text[mark] == ' ' || text[mark] == '\t'))
                        ++mark;
                }
                if (mark == i && (marked || previous == "AND" || previous == "THEN")) {
                    new_clause(joiner);
                    clause_start = i;
                    negated_before = false;
                }
            }
            choice_leads = !clause_instructs && instruction_follows;
            // An instruction after a comma or a dash: "Move SL to BE, optional, close half".
            size_t after = next;
            while (after < text.size() && std::string_view(" \t,;-").find(text[after]) != std::string_view::npos)
                ++after;
            bool instruction_after = !choice_leads && !clause_instructs && after > next
                && (kinds_of(word_from(text, after)) & instruction_word);
            auto hold_after = [&](size_t from) {
                size_t to = after;
                while (to < text.size() && text[to] != '\n' && !ends_clause(text, to))
                    ++to;
                // Kept before the span of this clause, which its end still closes.
                held->insert(held->end() - (clause_listed ? 1 : 0), Span { from, to });
                reach = std::max(reach, to + 1);
            };
            // Opening its sentence it heads that instruction alone: "Move SL to BE. Optional, close
            // half".
            size_t back = i;
            while (back > 0 && (text[back - 1] == ' ' || text[back - 1] == '\t'))
                --back;
            if (instruction_after && back > 0 && std::string_view(".!?").find(text[back - 1]) != std::string_view::npos) {
                hold_after(i);
            } else if (!choice_leads) {
                size_t from = clause_instructs ? clause_start : last_clause_start;
                if (!clause_listed) {
                    held->emplace_back(from, text.size());
                    clause_listed = true;
                } else {
                    held->back().first = std::min(held->back().first, from);
                }
                clause_negated = clause_negated || clause_instructs;
                // Standing alone between two instructions, it may leave either: neither is carried
                // out.
                if (instruction_after)
                    hold_after(after);
            }
        }
        // "And" before another instruction starts a clause of its own ("close the rest at 2360 and
        // move SL to 2340 now"), unless a negation still waits for its instruction ("don't panic
        // and close"). So does "and" before a word putting off what follows ("Take partials now and
        // later move SL to BE"): the word is the new clause's, not the one acting now. So does
        // "and" before a negation after an instruction: "Close half and don't move your SL" says no
        // to the move alone. So does "and" before a farewell or a word of the channel's own ("Close
        // all and see you tomorrow", "... and we trade again next week"): its time is not the close's.
        if (and_at != std::string_view::npos
            && ((kinds & (instruction_word | later_word)) || (clause_instructs && contains(says_other_after_and, word))
                || (clause_instructs && (is_word(word, "DON") || is_word(word, "DONT") || is_word(word, "NEVER") || (is_word(word, "DO") && next_word(end) == "NOT"))))) {
            size_t after_and = and_end;
            new_clause(and_at);
            clause_start = after_and;
            negated_before = false;
        }
        and_at = std::string_view::npos;
        if ((kinds & and_word) && !negation_pending) {
            and_at = i;
            and_end = end;
            // A share now and another share after "and" is two closes, the second's verb left out:
            // "Close 50% now and 50% at TP2" closes half now, whatever the other half waits for.
            // The look reads a few runs on: a number and its share mark, or a word or two.
            if (clause_closing && (clause_now || clause_here)) {
                reach = std::max(reach, runs_ahead(text, end, 8) + 1);
                std::string_view next = word_from(text, skip_blanks(text, end));
                if (next == "THE")
                    next = word_from(text, skip_blanks(text, static_cast<size_t>(next.data() - text.data()) + next.size()));
                if (share_follows(text, end) || next == "REST" || next == "REMAINING" || next == "OTHER") {
                    new_clause(i);
                    clause_start = end;
                    and_at = std::string_view::npos;
                }
            }
        }
        if (kinds & but_word) {
            new_clause(i);
            clause_start = end;
            negated_before = number_since_word = false;
            before_previous_kinds = previous_kinds;
            previous = word;
            previous_written = written;
            previous_kinds = kinds;
            i = end;
            continue;
        }
        if ((previous_kinds & condition_lead) && (kinds & condition_mark) && ((previous_kinds & if_word) || lead_defers)
            && !number_since_word && condition(i))
            return line_held();
        // So do they with the target's order between: "close half at the first TP", "book profits on
        // 2nd target". Read as no condition, the close would be carried out now.
        if ((kinds & condition_mark) && !(previous_kinds & condition_lead) && !number_since_word && !previous.empty()) {
            std::uint32_t lead = kinds_of(lead_before_target(text, i));
            if ((lead & condition_lead) && ((lead & if_word) || lead_defers) && condition(i))
                return line_held();
        }
        // So do "if it hits 2360" and "if GOLD reaches 2360" after an instruction: "Move SL to BE on
        // GOLD if it hits 2360" waits for the price as "... if price reaches 2360" does.
        if ((previous_kinds & if_word) && opens_price_move(text, word, end, reach) && condition(i))
            return line_held();
        bool after_at = (previous_kinds & at_word) || ((previous_kinds & the_word) && (before_previous_kinds & at_word));
        if (after_at && lead_defers && !clause_deadline && (kinds & time_of_day) && condition(i))
            return line_held();
        // "On" the entry's level too ("Close on BE"), and after what a close closes ("Close GOLD at BE").
        if ((previous_kinds & (at_word | on_word)) && lead_defers && (kinds & entry_level)
            && ((before_previous_kinds & deferring_price)
                || (clause_closing && closed_before_price(word_before(text, static_cast<size_t>(previous_written.data() - text.data())))))
            && condition(i))
            return line_held();
        if (kinds & (at_word | on_word))
            lead_defers = !clause_begun || clause_instructs;
        if (kinds & at_word)
            at_opens_clause = !clause_begun;
        // "Not" opening its clause says not to as well ("Not moving SL to BE yet"). A word of advice may
        // look at the word after it.
        if (kinds & negation_word)
            next_word(end);
        bool negation = choice_leads || ((kinds & negation_word)
            && (says_not(text, i, word, previous, previous_kinds) || (word == "NOT" && !clause_begun)));
        // Advice its clause says to act on now is an instruction ("Make sure to close half now").
        // A clause is searched once however many words of advice it holds.
        if (negation && contains(advice_words, word)) {
            if (i >= now_searched) {
                std::tie(now_at, now_searched) = now_in_clause(text, i);
                // The search read up to the word for now, or past the end of the clause.
                reach = std::max(reach, now_at == std::string_view::npos ? now_searched + 2 : now_at + word_from(text, now_at).size() + 1);
            }
            negation = now_at == std::string_view::npos || now_at < i;
        }
        // The flags below are set or cleared where a word asks, not stored again at every word.
        if (kinds & met_by_now)
            clause_deadline = true;
        if (!clause_later
            && ((kinds & later_word) || ((kinds & weekday) && (previous_kinds & day_lead)) || ends_wait(text, i, word)))
            clause_later = true;
        // A later day ends a deadline as well: "by Friday close" and "before the weekend" hold the
        // trade until then, where "by tonight" or "by EOD" may be met now.
        if (kinds & (later_time | weekday)) {
            std::string_view lead = previous.empty() ? previous : word_before(text, static_cast<size_t>(previous_written.data() - text.data()));
            LaterTime when = names_later_time(text, word, kinds, end, previous, previous_kinds, lead, next_word);
            clause_later = clause_later || when != LaterTime::none;
            clause_deadline = clause_deadline && when != LaterTime::later_day;
        }
        if ((kinds & now_word) || at_once)
            clause_now = true;
        // Not the call to those in the channel ("@here close GOLD at 2345").
        if (word[0] == 'H' && word == "HERE" && !(i > 0 && text[i - 1] == '@'))
            clause_here = true;
        if (!(kinds & (later_word | weekday | day_lead)))
            clause_only_day = false;
        if (kinds & if_word)
            line_if = true;
        if (kinds & deadline)
            line_deadline = true;
        // "Don't be greedy" is no break-even.
        bool be_after_negation = (kinds & be_word) && negated_before;
        bool instruction = (kinds & instruction_word) && !be_after_negation;
        // A target and its price then an instruction put it off until the target: "TP1 2350 then
        // move SL to BE".
        if (number_since_word && word == "THEN" && (is_word(previous, "TP") || previous == "TARGET"))
            price_leads = true;
        // A stop's label and its price after the price are an entry's level ("@ 2340 SL 2330"),
        // not an instruction waiting for it.
        if (price_leads && instruction && (kinds & stop_label)) {
            // The look for a price reads at most blanks, "at", blanks, a mark, blanks and a character.
            reach = std::max(reach, skip_blanks(text, skip_blanks(text, skip_blanks(text, end) + 3) + 1) + 1);
        }
        if (price_leads && instruction && !((kinds & stop_label) && labels_price(text, end)) && condition(i))
            return line_held();
        if (price_leads && !(instruction || contains(polite_words, word) || word == "THEN"))
            price_leads = false;
        number_since_word = false;
        if (instruction && negation_pending)
            clause_negated = true;
        // "Don't forget to move SL to BE" asks for the move.
        if (negation)
            negation_pending = true;
        else if (negation_pending
            && ((kinds & reassurance) || !(instruction || (kinds & negation_filler) || be_after_negation)))
            negation_pending = false;
        negated_before = negation;
        // "Take profit at 2360" waits for the price as "book profit at 2360" does.
        // Asked of every word: the first letter lets nearly every one go.
        bool profit_taken = word[0] == 'P' && (word == "PROFIT" || word == "PROFITS") && (previous == "TAKE" || previous == "TAKING");
        if ((kinds & closing_word) || profit_taken)
            clause_closing = true;
        else if (instruction || (kinds & side_word))
            clause_closing = false;
        clause_begun = true;
        // A target given "to" a price instructs as a stop does ("TP to 2360 later"), though "TP"
        // alone only names the level.
        bool target_given = (kinds & to_word) && (is_word(previous, "TP") || is_word(previous, "TPS") || previous == "TARGET"
            || previous == "TARGETS");
        if (instruction || target_given)
            clause_instructs = true;
        if (line_if && line_deadline) {
            stops_unheld();
            return true;
        }
        if (put_off && !held)
            return true;
        if (instruction && clause_negated && !clause_listed) {
            stops_unheld();
            if (!held)
                return true;
            held->emplace_back(clause_start, text.size());
            clause_listed = true;
        }
        before_previous_kinds = previous_kinds;
        previous = word;
        previous_written = written;
        previous_kinds = kinds;
        i = past_blanks(end);
    }
    new_clause(text.size());
    // A clause put off stays so: the reading without `held` says yes at the next word or here.
    if (put_off)
        stops_unheld();
    if (!line_conditioned)
        return put_off && !held;
    return line_held();
}

// Whether a text holds words that tie an instruction to a later event or tell not to carry it
// out. Each line is read on its own. With `held`, a clause that tells not to carry out its
// instruction, or puts it off to a later day, is listed there instead: only that clause is no
// instruction ("Close half, don't close the rest", "Close half now, the rest tomorrow"). A line
// with a condition is held whole, but for the clauses that say to act now with no condition
// before them in their sentence ("Close all now. After NFP we look for new entries"); a sentence
// that is only a condition holds the next one ("When TP1 hits. Close half now"). With `earlier`,
// the clauses before one whose own instruction a price puts off act now too ("Move SL to 2345 and
// close half @ 2350" moves the stop), and `earlier` is set when any did.
bool holds_condition(std::string_view text, std::vector<Span>* held = nullptr, bool* earlier = nullptr)
{
    ConditionScan scan;
    return read_conditions(text, scan, held, earlier, nullptr);
}

// Whether each of a run of texts that start alike and grow holds a condition, as holds_condition
// tells it: a line's prefix up to each price on it, asked once for every price of a long line.
// Each text is read on from where the one before it was read alike, not again from its start.
class GrowingConditions {
public:
    explicit GrowingConditions(std::string_view text) : m_text(text) {}

    // holds_condition(text.substr(from, to - from)).
    bool holds(size_t from, size_t to)
    {
        if (from != m_from || to < m_to) {
            m_from = from;
            m_resume = {};
        }
        m_to = to;
        ConditionScan scan = m_resume;
        return read_conditions(m_text.substr(from, to - from), scan, nullptr, nullptr, &m_resume);
    }

private:
    std::string_view m_text;
    size_t m_from = 0;
    size_t m_to = 0;
    ConditionScan m_resume;
};

// The text with the parts of each line that `blanked` names turned into spaces; every other
// character stays where it was. `blanked` names the same parts of a line wherever it stands, so a
// line the same as the one before it is not read again: a long post repeating a line reads it once.
template<typename Parts>
std::string without_lines(std::string_view text, Parts blanked)
{
    std::string out(text);
    std::optional<std::string_view> read;
    decltype(blanked(text)) parts;
    for (size_t from = 0; from < out.size();) {
        size_t to = std::min(out.find('\n', from), out.size());
        std::string_view line = text.substr(from, to - from);
        if (line != read) {
            parts = blanked(line);
            read = line;
        }
        for (auto [start, end] : parts)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(from + start), out.begin() + static_cast<std::ptrdiff_t>(from + end), ' ');
        from = to + 1;
    }
    return out;
}

// Whether a post has a buy or sell word, as an entry does.
bool names_side(std::string_view text)
{
    // Token by token, to the first side: a long post is neither listed whole nor read past it.
    return any_token(text, [](std::string_view token) { return side_from_word(token).has_value(); });
}

// Whether the side word `token` of `text` only names the running trade an instruction is for: "on
// the buy", "we are long", "we're short", and "for the sell" right after a level or break-even
// ("Move SL to 2345 for the sell, TP 2370"). Elsewhere "for the buy" may be one waited for ("wait
// for the buy").
bool side_names_running_trade(std::string_view text, std::string_view token)
{
    std::string_view before = word_before(text, static_cast<size_t>(token.data() - text.data()));
    bool determined = before == "THE" || before == "THIS" || before == "OUR" || before == "YOUR";
    if (determined)
        before = word_before(text, static_cast<size_t>(before.data() - text.data()));
    if (before == "ON")
        return true;
    if (before == "FOR" && determined) {
        size_t end = static_cast<size_t>(before.data() - text.data());
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
            --end;
        std::string_view level = word_before(text, end);
        if (level == "BE" || level == "BREAKEVEN" || (level.empty() && end > 0 && is_digit(text[end - 1])))
            return true;
    }
    std::string_view lead = text.substr(0, static_cast<size_t>(before.data() - text.data()));
    bool we = lead.ends_with("WE'") && (lead.size() == 3 || !is_letter(lead[lead.size() - 4]));
    return (before == "ARE" && word_before(text, lead.size()) == "WE") || (before == "RE" && we);
}

// Whether the text names a side other than as the running trade ("Move SL to BE and TP 2370 on the
// buy" names none).
bool names_side_to_take(std::string_view text)
{
    return any_token(text, [text](std::string_view token) {
        return side_from_word(token).has_value() && !side_names_running_trade(text, token);
    });
}

std::vector<Span> lines_timed_by_wait_under(std::string_view text);

// The text with every line that holds a condition blanked out, or nothing when no line does. An
// instruction on such a line is advice for later: carried out at once it would move a stop or
// close a trade too early, and an entry post that gives it ("Move SL to BE after TP1", "Close
// half at TP1") would be lost as an entry. Blanking keeps every other character where it was,
// and the patterns run once.
//
// In an entry post, instructions before one put off by a price are advice like it ("BUY GOLD ...
// Move SL to BE and close half at 2350"): only in a post without a side do they act now.
//
// A line that is only a wait ("In an hour", "When London opens") times the instruction on the line
// above it ("Close half / When London opens"), which is held as well; one under it acts now.
std::optional<std::string> without_conditional_lines(std::string_view text)
{
    // A text of one line is its only line: the reading of it for what it holds tells whether it
    // holds a condition as well, and the text is read once.
    bool one_line = text.find('\n') == std::string_view::npos;
    std::vector<Span> timed = one_line ? std::vector<Span> {} : lines_timed_by_wait_under(text);
    if (!one_line && timed.empty() && !holds_condition(text))
        return std::nullopt;
    bool conditioned = false;
    std::optional<bool> enters;
    std::vector<Span> held;
    auto blanked = without_lines(text, [&](std::string_view line) {
        held.clear();
        bool earlier = false;
        ConditionScan scan;
        bool whole = read_conditions(line, scan, &held, &earlier, nullptr, &conditioned);
        if (earlier) {
            if (!enters)
                enters = names_side(text);
            if (*enters) {
                held.clear();
                whole = holds_condition(line, &held);
            }
        }
        if (whole)
            return std::vector<Span> { { 0, line.size() } };
        return held;
    });
    if (one_line && !conditioned)
        return std::nullopt;
    for (auto [start, end] : timed)
        std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(start), blanked.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    return blanked;
}

// Where a new stop or target is written, and whether with the verb SET or PUT, which an entry post
// also uses to state its own levels ("Set SL 2340", "Put SL at 2340").
struct LevelPhrase {
    size_t from = 0;
    size_t to = 0;
    bool states = false;
};

// The instructions of a management post, with the phrases of its new stop and target, and of a
// stop asked to break-even. `trailing` tells that the new stop is the bare figure of a trailing
// stop ("trail stop 20"), a distance rather than a price.
struct Management {
    std::vector<protocol::ManageIntent> intents;
    std::optional<LevelPhrase> stop;
    std::optional<LevelPhrase> target;
    std::optional<LevelPhrase> break_even;
    bool trailing = false;
    // A share of each trade is asked ("Half close all", "Close half of all trades"): only the
    // trades of an instrument named can take it.
    bool share_of_all = false;
};

LevelPhrase level_phrase(std::string_view text, const Match& match)
{
    std::string_view phrase = text.substr(match.start);
    return { match.start, match.end, phrase.starts_with("SET") || phrase.starts_with("PUT") };
}

// Whether a stop move is a trailing stop with a bare figure: "trail SL to 2360" names a price.
bool trails_by_distance(std::string_view text, const Match& move)
{
    size_t price_at = static_cast<size_t>(move.group(1)->data() - text.data());
    std::string_view lead = support::utf8::trim(text.substr(move.start, price_at - move.start));
    if (!lead.starts_with("TRAIL"))
        return false;
    for (std::string_view word : { "TO", "AT", "@", ":", "=" }) {
        if (lead.ends_with(word))
            return false;
    }
    return true;
}

bool is_close_verb(std::string_view word) { return word == "CLOSE" || word == "EXIT"; }

bool reported_hit(std::string_view text, size_t at);

// Whether the words at `at` book the profit: "book profits", "book the profit", "secure some
// profits". As advice elsewhere in a sentence ("always book profits") they ask for no close, and
// with a price after them ("Book profit: 2360") they name a target.
// Where such words end, or npos. "Take profits" and "take some profit" book it too, but "take
// profit" alone is the target's label ("Take profit 2360", "Take profit hit").
size_t profit_booked_end(std::string_view line, size_t at)
{
    std::string_view verb = word_from(line, at);
    if (verb != "BOOK" && verb != "SECURE" && verb != "TAKE")
        return std::string_view::npos;
    size_t next = skip_blanks(line, at + verb.size());
    std::string_view word = word_from(line, next);
    bool article = word == "THE" || word == "YOUR" || word == "SOME";
    if (article) {
        next = skip_blanks(line, next + word.size());
        word = word_from(line, next);
    }
    if (word != "PROFITS" && (word != "PROFIT" || (verb == "TAKE" && !article)))
        return std::string_view::npos;
    if (verb == "TAKE" && reported_hit(line, next + word.size()))
        return std::string_view::npos;
    // "Take profits" before a colon, an arrow or a bracket ("Take profits:" over the targets'
    // lines), before what it labels ("Take profits zone 2360"), or before its change or report
    // ("Take profits moved to 2370", "Take profits secured ✅") is the target's label too.
    if (verb == "TAKE" && !article) {
        static constexpr std::array<std::string_view, 17> labelled = { "TARGET", "TARGETS", "ZONE", "ZONES", "LEVEL",
            "LEVELS", "AREA", "TO", "MOVED", "UPDATED", "CHANGED", "ADJUSTED", "SHIFTED", "RAISED", "LOWERED",
            "SECURED", "DONE" };
        size_t after = skip_blanks(line, next + word.size());
        if (after < line.size()
            && (std::string_view(":=(->").find(line[after]) != std::string_view::npos
                || contains(labelled, word_from(line, after))))
            return std::string_view::npos;
    }
    return next + word.size();
}

bool books_profit(std::string_view line, size_t at)
{
    size_t end = profit_booked_end(line, at);
    return end != std::string_view::npos && !labels_price(line, end);
}

// Whether the text between two instruments lists them: a comma, "and", "&" or "/", on one line. The
// second may be written as a hashtag or cashtag ("Close GOLD and #EURUSD").
bool lists_apart(std::string_view gap)
{
    if (!gap.empty() && (gap.back() == '#' || gap.back() == '$'))
        gap.remove_suffix(1);
    size_t at = skip_blanks(gap, 0);
    bool parted = false;
    if (at < gap.size() && gap[at] == ',') {
        parted = true;
        at = skip_blanks(gap, at + 1);
    }
    if (gap.substr(at).starts_with("AND")) {
        parted = true;
        at = skip_blanks(gap, at + 3);
    } else if (at < gap.size() && (gap[at] == '&' || gap[at] == '/')) {
        parted = true;
        at = skip_blanks(gap, at + 1);
    }
    return parted && at == gap.size();
}

// Whether a clause set apart on a line by a comma, a semicolon, a full stop, "!", a colon, a dash, an
// emoji or "and" is no more than the close of an instrument: "Let GOLD run, close EURUSD", "Price
// ran, close EURUSD now", "EURUSD close, GOLD half", "Let GOLD run and close EURUSD". A comma, point
// or colon between digits is part of a number.
bool closes_instrument_after_comma(std::string_view line)
{
    // Whether a clause is an instrument and a close verb either way round, but for a polite word
    // before and "now" and words to the readers after them ("close GOLD now guys").
    auto closes_instrument = [](std::string_view clause, bool verb_first) {
        std::array<std::string_view, 4> words;
        size_t count = 0;
        for (size_t at = 0; at < clause.size();) {
            if (is_letter(clause[at]) || is_digit(clause[at])) {
                if (count == words.size())
                    return false;
                // A name keeps its broker's suffix: "close GOLD_m".
                size_t end = at + word_from(clause, at).size();
                while (end + 1 < clause.size() && (clause[end] == '_' || clause[end] == '-')
                    && (is_letter(clause[end + 1]) || is_digit(clause[end + 1])))
                    end += 1 + word_from(clause, end + 1).size();
                words[count++] = clause.substr(at, end - at);
                at = end;
            } else if (clause[at] == ' ' || clause[at] == '\t') {
                ++at;
            } else {
                return false;
            }
        }
        size_t first = count > 0 && contains(polite_words, words[0]) ? 1 : 0;
        if (count > first && contains(readers_addressed, words[count - 1]))
            --count;
        if (count > first && words[count - 1] == "NOW")
            --count;
        if (count - first != 2)
            return false;
        std::string_view a = words[first];
        std::string_view b = words[first + 1];
        return (is_close_verb(a) && token_names_instrument(b)) || (!verb_first && token_names_instrument(a) && is_close_verb(b));
    };
    size_t start = 0;
    bool parted = false;
    // The last of the marks below and whether a negation stands before the run it ends.
    size_t last_heads = std::string_view::npos;
    bool negated = false;
    // A walk over the bytes: asked of every line of every part a post is read in.
    for (size_t mark = 0; mark < line.size(); ++mark) {
        char c = line[mark];
        // "And" as a word parts clauses too ("Let GOLD run and close EURUSD").
        bool and_word = c == 'A' && (mark == 0 || !is_letter(line[mark - 1])) && word_at(line, mark, "AND");
        // A colon, a dash set apart and an emoji or other mark beyond ASCII (each byte of it) set
        // apart the clause after them ("NFP soon: close GOLD now", "Top is in 👉 close GOLD"), but
        // not from a negation before them ("Don't 🙏 close GOLD"); before them the instrument and
        // then its verb head a report as often ("GOLD close ✅ +120 pips").
        bool dash = c == '-' && mark > 0 && line[mark - 1] == ' ';
        bool heads = c == ':' || dash || static_cast<unsigned char>(c) >= 0x80;
        if (c != ',' && c != ';' && c != '.' && c != '!' && !heads && !and_word)
            continue;
        bool in_number = mark > 0 && is_digit(line[mark - 1]) && mark + 1 < line.size() && is_digit(line[mark + 1]);
        if ((c == ',' || c == '.' || c == ':') && in_number)
            continue;
        if (heads) {
            size_t before = mark;
            while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t'))
                --before;
            if (before == 0 || before - 1 != last_heads) {
                std::string_view word = word_before(line, before);
                negated = word == "T" || word == "NOT" || word == "NEVER" || word == "NO" || word == "DONT";
            }
            last_heads = mark;
            if (negated)
                continue;
        }
        if (closes_instrument(line.substr(start, mark - start), heads))
            return true;
        start = mark + (and_word ? 3 : 1);
        parted = true;
    }
    return parted && closes_instrument(line.substr(start), false);
}

// Whether the words before a sentence on its line only greet or head it ("Good morning.", "Update.",
// "Hello!"): none instructs, waits or names a day, and no number stands there.
bool only_greets(std::string_view part)
{
    static constexpr std::array<std::string_view, 12> timing = { "WAIT", "AFTER", "IF", "WHEN", "ONCE", "UNLESS",
        "UNTIL", "TILL", "BEFORE", "NEXT", "LATER", "DAY" };
    // "Good day", "Have a great day", "Nice trading day" greet.
    static constexpr std::array<std::string_view, 8> wishing = { "GOOD", "GREAT", "NICE", "LOVELY", "WONDERFUL",
        "BLESSED", "HAPPY", "PROFITABLE" };
    if (std::any_of(part.begin(), part.end(), is_digit))
        return false;
    std::string_view before;
    std::string_view wished;
    for (size_t i = 0; i < part.size();) {
        if (!is_letter(part[i])) {
            ++i;
            continue;
        }
        std::string_view word = word_from(part, i);
        // "Update." and "New ..." head the post as often as they instruct.
        bool heads = word == "UPDATE" || word == "NEW";
        bool greets = word == "DAY" && (contains(wishing, before) || (before == "TRADING" && contains(wishing, wished)));
        if ((!heads && contains(instruction_words, word)) || (!greets && contains(timing, word))
            || contains(later_words, word) || contains(weekdays, word) || contains(now_words, word))
            return false;
        wished = before;
        before = word;
        i += std::max<size_t>(word.size(), 1);
    }
    return true;
}

// Whether the words before a comma only greet, the reader called or not: "Good morning traders,",
// "Good day team,". Such a greeting heads what follows as a full stop after it does; another word
// before a comma may put it off ("In an hour, book profits").
bool greets_before_comma(std::string_view part)
{
    static constexpr std::array<std::string_view, 4> times = { "MORNING", "DAY", "EVENING", "AFTERNOON" };
    std::array<std::string_view, 3> words;
    size_t count = 0;
    for (size_t i = 0; i < part.size();) {
        if (is_digit(part[i]))
            return false;
        if (!is_letter(part[i])) {
            ++i;
            continue;
        }
        if (count == words.size())
            return false;
        words[count] = word_from(part, i);
        i += words[count++].size();
    }
    return count >= 2 && words[0] == "GOOD" && contains(times, words[1])
        && (count == 2 || words[2] == "ALL" || contains(readers_addressed, words[2]));
}

// Whether the words after a booking of the profit, ending at `at`, make it a close at once rather
// than a motto: a word for now ("immediately", "asap"), or a close verb after "and" ("and close",
// "and exit GOLD"), with nothing but marks after them in their sentence ("Book profits and close.
// Trust the process").
bool closes_outright_after(std::string_view line, size_t at)
{
    std::string_view word = word_from(line, skip_blanks(line, at));
    at = skip_blanks(line, at) + word.size();
    if (word == "AND") {
        word = word_from(line, skip_blanks(line, at));
        at = skip_blanks(line, at) + word.size();
        if (!is_close_verb(word))
            return false;
        if (std::string_view named = word_from(line, skip_blanks(line, at)); names_instrument(named))
            at = skip_blanks(line, at) + named.size();
    } else if (!contains(now_words, word)) {
        return false;
    }
    for (; at < line.size(); ++at) {
        char c = line[at];
        if (c == '!' || c == '?' || c == ';' || (c == '.' && ends_clause(line, at)))
            return true;
        if (is_letter(c) || is_digit(c))
            return false;
    }
    return true;
}

// Whether a line gives a close after a mark, a heading, the instrument or a word of assent, which
// the close pattern, reading from the line start, passes over: "❌ CLOSE XAUUSD", "- Close EURUSD",
// "Update: close EURUSD", "XAUUSD: close", "GOLD close", "GBPJPY, USDJPY: close", "Yes, close GOLD
// now". Booking or securing the profit opening a line closes too ("💰 Book profits", "Secure
// profits"), but not under a buy or sell word: entry posts close with it as a motto ("BUY GOLD ...
// Book profits 💰").
bool close_opens_line(std::string_view text)
{
    // "XIT" is rarer to start a search with than "EXIT".
    static constexpr std::array<std::string_view, 5> closing = { "CLOSE", "XIT", "BOOK", "SECURE", "TAKE" };
    if (!holds_any(text, closing))
        return false;
    // Asked of the whole post, so once however many of its lines book profits.
    std::optional<bool> enters;
    // A line the same as the one before it reads the same: a long post repeating a line reads it once.
    std::optional<std::string_view> read;
    for (size_t from = 0; from < text.size();) {
        size_t to = std::min(text.find('\n', from), text.size());
        std::string_view line = text.substr(from, to - from);
        from = to + 1;
        if (line == read)
            continue;
        read = line;
        if (closes_instrument_after_comma(line)) {
            if (!enters)
                enters = names_side(text);
            if (!*enters)
                return true;
        }
        // Over marks to the next word; a letter of another script glued to it ("ÉCLOSE") makes it
        // no word.
        auto next_word = [&line](size_t at) {
            while (at < line.size() && !is_letter(line[at]) && !is_digit(line[at]))
                ++at;
            if (at == 0 || at == line.size() || static_cast<unsigned char>(line[at - 1]) < 0x80)
                return at;
            size_t before = previous_character(line, at);
            return support::utf8::decode(line, before) >= U'\u2000' ? at : line.size();
        };
        size_t at = next_word(0);
        std::string_view word = word_from(line, at);
        // Over the people the post calls ("@everyone close GOLD").
        while (!word.empty() && at > 0 && line[at - 1] == '@') {
            at = next_word(at + word.size());
            word = word_from(line, at);
        }
        if (word.empty())
            continue;
        // Over the instruments listed before the close to the last of them; `named`: whether the
        // word reached names one, asked once a word.
        bool named = names_instrument(word);
        while (named) {
            size_t end = at + word.size();
            size_t next = next_word(end);
            if (word_from(line, next) == "AND")
                next = next_word(next + 3);
            std::string_view listed = word_from(line, next);
            if (listed.empty() || !names_instrument(listed) || !lists_apart(line.substr(end, next - end)))
                break;
            at = next;
            word = listed;
        }
        size_t after = skip_blanks(line, at + word.size());
        if (after < line.size() && line[after] == ':' && (word == "UPDATE" || named)) {
            at = next_word(after + 1);
            word = word_from(line, at);
        } else if (named) {
            // The instrument and its close, with nothing after them but "now" or marks.
            std::string_view verb = word_from(line, after);
            if (!is_close_verb(verb))
                continue;
            std::string_view rest = line.substr(skip_blanks(line, after + verb.size()));
            if (word_from(rest, 0) == "NOW")
                rest.remove_prefix(3);
            if (std::none_of(rest.begin(), rest.end(), [](char c) { return is_letter(c) || is_digit(c); }))
                return true;
            continue;
        }
        if (contains(polite_words, word) || contains(assent_words, word)) {
            at = next_word(at + word.size());
            word = word_from(line, at);
        }
        if (is_close_verb(word))
            return true;
        // Booking opens a sentence the line holds after another as it opens the line: "Good
        // morning. Book profits on EURUSD now".
        // Only after sentences that greet or head it: one that instructs, waits, names a later day
        // or gives a number ("Tomorrow, close all. Book profits", "Wait for NFP. Book profits",
        // "Price getting closer to TP1. Book profits") may put it off or name what it is about.
        // So does a greeting opening its sentence before its first comma ("Good morning traders,
        // book profits on GOLD"): the words before each sentence's first comma are read once.
        size_t word_at = static_cast<size_t>(word.data() - line.data());
        bool books = books_profit(line, word_at);
        // Under a side the booking still closes where the line says to close or to do it at once
        // ("Book profits and close", "Book profits immediately"), as "Book profits now" does.
        if (books && closes_outright_after(line, profit_booked_end(line, word_at)))
            return true;
        size_t sentence = 0;
        // The reader called after a comma of its own greets as well ("Good morning, traders, book
        // profits"): the words before a sentence's second comma are read too when its first greets.
        int greeting_commas = 0;
        // Byte by byte: the library's search calls a search of the three marks at each byte.
        auto next_mark = [&line](size_t mark) {
            for (; mark < line.size(); ++mark) {
                if (line[mark] == '.' || line[mark] == '!' || line[mark] == ',')
                    return mark;
            }
            return std::string_view::npos;
        };
        for (size_t stop = next_mark(0); !books && stop != std::string_view::npos; stop = next_mark(stop + 1)) {
            if (line[stop] == ',') {
                bool greets = greeting_commas < 2 && greets_before_comma(line.substr(sentence, stop - sentence));
                greeting_commas = greets ? greeting_commas + 1 : 2;
                if (!greets)
                    continue;
            }
            if (!only_greets(line.substr(0, stop)))
                break;
            if (line[stop] != ',') {
                sentence = stop + 1;
                greeting_commas = 0;
                if (!ends_clause(line, stop))
                    continue;
            }
            size_t next = next_word(stop + 1);
            books = next < line.size() && books_profit(line, next);
        }
        if (books) {
            if (!enters)
                enters = names_side(text);
            if (!*enters)
                return true;
        }
    }
    return false;
}

// Whether nothing but a reply's first words, the poster and a heading stand before `at` in its
// clause: "Closing now", "GOLD: closing now", "We're closing GOLD now", "Yes, taking profits".
// Elsewhere the words at `at` tell of the market ("Daily candle closing now") or are held back ("We
// are not closing now").
bool opens_announcement(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 7> poster = { "WE", "ARE", "RE", "I", "M", "AM", "IM" };
    for (int words = 0; words < 4; ++words) {
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '\''))
            --at;
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == ':' || ends_clause(text, at - 1))
            return true;
        std::string_view word = word_before(text, at);
        if (word.empty())
            return false;
        if (!contains(poster, word) && !contains(polite_words, word) && !contains(assent_words, word))
            return false;
        at -= word.size();
    }
    return false;
}

// What a clause announces with "closing": a close now ("Closing now", "GOLD: closing it now",
// "We're closing GOLD now", "Yes, closing asap"), one of everything ("Closing all now", "Closing
// all trades now", "We're closing everything now"), or one of a side ("Closing all sells now").
// Without a word for now it tells of later ("Closing soon", "closing all at 2360").
enum class Announced { nothing, close, close_all, one_side };

Announced announces_close_now(std::string_view text)
{
    // Nothing but the trade, named or pointed at, or all of them between "closing" and "now".
    auto said_after = [&text](size_t at) {
        auto next = [&text, &at] {
            at = skip_blanks(text, at);
            std::string_view word = word_from(text, at);
            at += word.size();
            return word;
        };
        auto plural_side = [](std::string_view word) {
            return word.size() > 1 && word.back() == 'S' && side_from_word(word.substr(0, word.size() - 1));
        };
        Announced said = Announced::close;
        std::string_view word = next();
        if (word == "EVERYTHING") {
            said = Announced::close_all;
            word = next();
        } else if (word == "ALL") {
            said = Announced::close_all;
            word = next();
            if (names_instrument(word))
                word = next();
            bool side = plural_side(word);
            if (side)
                said = Announced::one_side;
            if (side || word == "TRADES" || word == "POSITIONS")
                word = next();
        } else if (word == "IT" || word == "THIS" || names_instrument(word)) {
            word = next();
        }
        // The trade pointed at as "it" is ("Closing the trade now", "Closing our GOLD now"), and one
        // side as with "all" ("Closing sells now", "Closing GOLD buys now", "Closing the sells now").
        bool pointed = said == Announced::close && (word == "THE" || word == "OUR" || word == "MY");
        if (pointed && names_instrument(word = next()))
            word = next();
        if (said == Announced::close && plural_side(word)) {
            said = Announced::one_side;
            word = next();
        } else if (pointed && (word == "TRADE" || word == "POSITION")) {
            word = next();
        }
        return contains(now_words, word) ? said : Announced::nothing;
    };
    Announced found = Announced::nothing;
    for (size_t at = text.find("CLOSING"); at != std::string_view::npos; at = text.find("CLOSING", at + 7)) {
        bool whole = word_at(text, at, "CLOSING") && (at == 0 || !is_letter(text[at - 1]));
        if (!whole || !opens_announcement(text, at))
            continue;
        Announced said = said_after(at + 7);
        if (said == Announced::close_all || said == Announced::one_side)
            return said;
        if (said == Announced::close)
            found = said;
    }
    return found;
}

// Whether a clause announces taking, securing or booking the profit, or asks to, and ends there, or
// after the trade's name, "here" or "now": "Taking profits, SL to BE", "Take your profits, SL to BE",
// "Taking profits on GOLD here + BE", "We're securing profits and moving SL to BE", "SL to BE. Book
// profits on EURUSD now". Alone it tells
// no more than "closing" without "now" does, and with a price or a target after it ("Taking profits
// at 2360", "Take profit: 2360", "Take profit hit") it names a level.
bool announces_profit_taken(std::string_view text)
{
    for (size_t at = text.find("PROFIT"); at != std::string_view::npos; at = text.find("PROFIT", at + 6)) {
        std::string_view word = word_from(text, at);
        if ((word != "PROFIT" && word != "PROFITS") || (at > 0 && is_letter(text[at - 1])))
            continue;
        std::string_view verb = word_before(text, at);
        if (verb == "SOME" || verb == "YOUR")
            verb = word_before(text, static_cast<size_t>(verb.data() - text.data()));
        size_t verb_at = static_cast<size_t>(verb.data() - text.data());
        static constexpr std::array<std::string_view, 6> verbs = { "TAKE", "TAKING", "SECURE", "SECURING", "BOOK", "BOOKING" };
        if (!contains(verbs, verb) || !opens_announcement(text, verb_at))
            continue;
        size_t next = skip_blanks(text, at + word.size());
        auto word_after = [&text, &next](std::string_view passed) {
            next = skip_blanks(text, next + passed.size());
            return word_from(text, next);
        };
        std::string_view after = word_from(text, next);
        if ((after == "ON" || after == "IN") && names_instrument(word_from(text, skip_blanks(text, next + 2))))
            after = word_after(after);
        if (names_instrument(after))
            after = word_after(after);
        if (after == "HERE" || contains(now_words, after))
            after = word_after(after);
        if (next == text.size() || text[next] == '\n' || text[next] == '+' || text[next] == '&' || after == "AND"
            || ends_clause(text, next))
            return true;
    }
    return false;
}

// Whether a close books only some of the profit: "Secure some profits now", "Book some profits".
bool books_some_profit(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> verbs = {
        "BOOK", "BOOKING", "SECURE", "SECURING", "TAKE", "TAKING",
    };
    for (size_t at = text.find("SOME"); at != std::string_view::npos; at = text.find("SOME", at + 4)) {
        if (!word_at(text, at, "SOME") || (at > 0 && is_letter(text[at - 1])))
            continue;
        std::string_view profit = word_from(text, skip_blanks(text, at + 4));
        if ((profit == "PROFIT" || profit == "PROFITS") && contains(verbs, word_before(text, at)))
            return true;
    }
    return false;
}

// Whether "BE" is joined to an instruction by "+", "&" or "and" and ends its clause: "Book profits
// + BE", "Close half & BE now". Only beside a close is it read so: alone, "+ BE" in a list of results
// marks a trade that ended at break-even ("EURUSD TP1 + BE").
bool joins_break_even(std::string_view text)
{
    for (size_t at = text.find("BE"); at != std::string_view::npos; at = text.find("BE", at + 2)) {
        if (!word_at(text, at, "BE") || (at > 0 && is_letter(text[at - 1])))
            continue;
        size_t before = at;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
            --before;
        bool joined = (before > 0 && (text[before - 1] == '+' || text[before - 1] == '&'))
            || (before >= 3 && text.substr(before - 3, 3) == "AND" && (before == 3 || !is_letter(text[before - 4])));
        if (!joined)
            continue;
        size_t next = skip_blanks(text, at + 2);
        if (next == text.size() || text[next] == '\n' || contains(now_words, word_from(text, next)))
            return true;
        if (!is_letter(text[next]) && !is_digit(text[next]) && text[next] != '?')
            return true;
    }
    return false;
}

// Where a close stands in a clause of its own after another instruction, with nothing after it but
// the trade's name or "now": "Move SL to BE and close EURUSD", "SL to BE, close now", "Move SL to BE
// & close". Asked only beside a stop move: after other words "and close" may be the market's
// ("Watch the open and close"). The place is the close's verb.
std::optional<size_t> close_after_instruction(std::string_view text)
{
    for (std::string_view verb : { std::string_view("CLOSE"), std::string_view("EXIT") }) {
        for (size_t at = text.find(verb); at != std::string_view::npos; at = text.find(verb, at + verb.size())) {
            if (!word_at(text, at, verb) || (at > 0 && is_letter(text[at - 1])))
                continue;
            size_t before = at;
            while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
                --before;
            if (before == 0)
                continue;
            std::string_view joiner = is_letter(text[before - 1]) ? word_before(text, before) : std::string_view();
            if (joiner != "AND" && joiner != "THEN" && std::string_view(",;&+").find(text[before - 1]) == std::string_view::npos)
                continue;
            size_t next = skip_blanks(text, at + verb.size());
            std::string_view after = word_from(text, next);
            if (names_instrument(after))
                after = word_from(text, next = skip_blanks(text, next + after.size()));
            if (contains(now_words, after))
                next = skip_blanks(text, next + after.size());
            if (next == text.size() || text[next] == '\n' || ends_clause(text, next))
                return at;
        }
    }
    return std::nullopt;
}

// Words after "close" that tell where the price stands rather than ask for a close: "Gold close
// to resistance", "price is close to TP1", "close above 2345" (a close only once the price is
// there, which is for later).
constexpr std::array<std::string_view, 5> price_places = { "TO", "ABOVE", "BELOW", "UNDER", "OVER" };
// What "close to" may ask for as the reason of a close now: "Close to secure profits". "Take"
// is one but before the target's name ("close to take profit" may be the price near the target).
constexpr std::array<std::string_view, 17> close_purposes = {
    "SECURE", "LOCK", "PROTECT", "BANK", "BOOK", "SAVE", "AVOID", "REDUCE", "CUT", "MINIMIZE", "MINIMISE",
    "KEEP", "PRESERVE", "COLLECT", "REALIZE", "REALISE", "TAKE",
};

// Whether the "close" at `at` is a session's, joined to its open: "Watch the open and close GOLD",
// "London open & close". "The" or the session's name before "open" makes both what a verb before
// them names ("watch", "trade"), when nothing but the instrument follows in the clause. A close the
// post asks for stands apart ("Watch the open, close GOLD") or is told what to close and when
// ("... and close half", "... and close GOLD now").
bool joined_to_session_open(std::string_view text, size_t at)
{
    size_t end = skip_blanks(text, at + 5);
    std::string_view after = word_from(text, end);
    if (after == "OF" || after == "ON")
        after = word_from(text, end = skip_blanks(text, end + after.size()));
    if (!after.empty() && names_instrument(after))
        end = skip_blanks(text, end + after.size());
    if (end < text.size() && text[end] != '\n' && !ends_clause(text, end))
        return false;
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
        --at;
    if (at > 0 && (text[at - 1] == '&' || text[at - 1] == '/')) {
        --at;
    } else {
        std::string_view joint = word_before(text, at);
        if (joint != "AND")
            return false;
        at = static_cast<size_t>(joint.data() - text.data());
    }
    std::string_view open = word_before(text, at);
    if (open != "OPEN")
        return false;
    std::string_view lead = word_before(text, static_cast<size_t>(open.data() - text.data()));
    return lead == "THE" || lead == "MARKET" || lead == "YORK" || lead == "DAILY" || lead == "WEEKLY"
        || (!lead.empty() && (kinds_of(lead) & time_of_day));
}

// The text with every "close" that tells where the price stands, or names a session's close beside
// its open, written over with "~", so that no reader takes it for the verb; every other character
// stays where it was. A level right after it goes too: "close to breakeven" asks for no break-even,
// and "close to BE" may mean the price or a close there, so nothing is done on it.
void blank_price_places(std::string& text)
{
    auto blank = [&text](size_t from, size_t to) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to), '~');
    };
    auto in_word = [&text](size_t at) { return at < text.size() && (is_letter(text[at]) || is_digit(text[at])); };
    auto word_after = [&text](size_t at) { return word_from(text, skip_blanks(text, at)); };
    for (std::string_view verb : { "CLOSE", "EXIT" }) {
        // Looked for by their first two letters at once: "C" and "E" alone stand in most posts
        // every few words.
        for (size_t at = word_place(text, 0, verb); at != std::string::npos; at = word_place(text, at + verb.size(), verb)) {
            size_t end = at + verb.size();
            if ((at > 0 && in_word(at - 1)) || in_word(end))
                continue;
            if (verb == "CLOSE" && joined_to_session_open(text, at)) {
                blank(at, end);
                continue;
            }
            std::string_view place = word_after(end);
            if (!contains(price_places, place))
                continue;
            size_t level_at = skip_blanks(text, skip_blanks(text, end) + place.size());
            std::string_view level = word_from(text, level_at);
            std::string_view after_level = word_after(level_at + level.size());
            bool names_target = after_level == "PROFIT" || after_level.starts_with("TP");
            bool purpose = (contains(close_purposes, level) && !(level == "TAKE" && names_target))
                || (level == "BE" && after_level == "SAFE");
            if (place == "TO" && purpose)
                continue;
            blank(at, end);
            if (place != "TO")
                continue;
            size_t level_end = level_at + level.size();
            if (level == "BREAK" && word_after(level_end) == "EVEN")
                level_end = skip_blanks(text, level_end) + 4;
            else if (!contains(entry_levels, level))
                continue;
            blank(level_at, level_end);
        }
    }
}

// Whether a clause asks though no question mark ends it, read from its first words.
enum class Asking { no, yes, unless_told };

// How the clause whose first word starts at `at` asks. It asks when it opens with "who" or with
// an auxiliary before its subject ("Should we close half", "Do we close", "Can we close", "Is it
// time to close"); before anything else the auxiliary tells ("Close half now, should be safe",
// "Do it now"). "Can you" and "would you" ask for what they name and are read as told. A clause
// opening with "anyone" asks ("Anyone closing half") unless it goes on to tell them what to do
// ("Anyone holding GOLD should close now").
Asking opens_question(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 9> auxiliaries = {
        "SHOULD", "SHALL", "DO", "DOES", "DID", "ARE", "IS", "CAN", "COULD",
    };
    static constexpr std::array<std::string_view, 4> subjects = { "WE", "I", "YOU", "THEY" };
    std::string_view first = word_from(text, at);
    if (first == "WHO")
        return Asking::yes;
    if (first == "ANYONE" || first == "ANYBODY")
        return Asking::unless_told;
    if (!contains(auxiliaries, first))
        return Asking::no;
    std::string_view second = word_from(text, skip_blanks(text, at + first.size()));
    if (first == "CAN" || first == "COULD")
        return second == "WE" || second == "I" ? Asking::yes : Asking::no;
    return contains(subjects, second) || (first == "IS" && second == "IT") ? Asking::yes : Asking::no;
}

// The text with every clause that asks blanked: up to its question mark ("Move SL to BE?", "Close
// GOLD?"), or whole when it opens as a question without one ("Should we close half"). Such a
// clause asks the channel what to do, as "BE?" does, and is carried out by no one. A question
// elsewhere leaves the instructions of the post ("Move SL to BE now. Any questions?"). Marks run
// together end one clause ("Close now!?", "Close GOLD 🤔?"). Every other character stays where it
// was.
std::string without_questions(std::string_view text)
{
    std::string out(text);
    // Where the clauses of the line so far start, where its last letter or digit stands, and how
    // far it is blanked already.
    std::vector<size_t> starts { 0 };
    size_t said = std::string_view::npos;
    size_t blanked = 0;
    auto blank = [&](size_t from, size_t to) {
        from = std::max(from, blanked);
        if (from < to)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to),
                ' ');
        blanked = std::max(blanked, to);
    };
    // Whether the clause being read has its first word yet, and whether it asks.
    bool opened = false;
    Asking asks = Asking::no;
    auto end_clause = [&](size_t at) {
        if (asks != Asking::no)
            blank(starts.back(), at);
        opened = false;
        asks = Asking::no;
    };
    size_t line_from = 0;
    // Letters and digits, looked up: asked of every byte.
    auto word_byte = [&text](size_t at) { return word_bytes[static_cast<unsigned char>(text[at])]; };
    for (size_t i = 0; i < text.size(); ++i) {
        if (word_byte(i)) {
            bool word_starts = i == 0 || !word_byte(i - 1);
            if (!opened) {
                opened = true;
                asks = is_letter(text[i]) ? opens_question(text, i) : Asking::no;
            } else if (asks == Asking::unless_told && word_starts) {
                std::string_view word = word_from(text, i);
                if (word == "SHOULD" || word == "MUST")
                    asks = Asking::no;
            }
            // The rest of the word starts none and asks nothing: passed over in one step.
            while (i + 1 < text.size() && word_byte(i + 1))
                ++i;
            said = i;
            continue;
        }
        size_t apostrophe = apostrophe_at(text, i);
        if (apostrophe && i > 0 && is_letter(text[i - 1]) && i + apostrophe < text.size() && is_letter(text[i + apostrophe])) {
            i += apostrophe - 1;
            continue;
        }
        if (text[i] == '\n') {
            end_clause(i);
            // Each line is read on its own, a line feed standing for the text's ends too, so the
            // lines after it that are the same as it are blanked alike: a long post repeating a
            // line reads it once.
            std::string_view line = std::string_view(text).substr(line_from, i - line_from);
            while (!line.empty() && text.substr(i + 1).starts_with(line) && i + 1 + line.size() < text.size()
                && text[i + 1 + line.size()] == '\n') {
                auto line_at = static_cast<std::ptrdiff_t>(line.data() - text.data());
                std::copy_n(out.begin() + line_at, line.size(), out.begin() + static_cast<std::ptrdiff_t>(i + 1));
                i += 1 + line.size();
            }
            starts.assign(1, i + 1);
            said = std::string_view::npos;
            line_from = i + 1;
            continue;
        }
        if (!ends_clause(text, i) && !(text[i] == '/' && parts_clauses(text, i)))
            continue;
        end_clause(i);
        // The clause that holds the last word before the mark.
        if (text[i] == '?' && said != std::string_view::npos)
            blank(*std::prev(std::upper_bound(starts.begin(), starts.end(), said)), i);
        starts.push_back(i + 1);
    }
    end_clause(text.size());
    return out;
}

constexpr std::string_view unclear_share = "share to close is unclear";
constexpr std::string_view unclear_stop = "stop loss is unclear";
constexpr std::string_view one_side_close = "closing only buys or only sells is not supported yet";
constexpr std::string_view share_of_every_trade = "closing a share of every trade is not supported yet";
constexpr std::string_view one_trade_of_several = "instructions for one trade among several are not supported yet";
constexpr std::string_view close_at_entry = "closing when the price comes back to entry is not supported yet";
constexpr std::string_view several_trades_unnamed = "instructions for several trades that name no instrument are not supported yet";
constexpr std::string_view treats_instruments_differently
    = "instructions that treat instruments differently are not supported yet";
constexpr std::string_view quoted_instruction = "message quotes an instruction from another post";
constexpr std::string_view called_off_instruction = "message calls off or corrects an instruction";
constexpr std::string_view class_of_instruments = "instructions for a class of instruments are not supported yet";
constexpr std::string_view profit_or_loss_close = "closing only trades in profit or in loss is not supported yet";
constexpr std::string_view one_side_instruction = "instructions for only buys or only sells are not supported yet";

// Whether a post names the trades of one side: "sells", "the buys", "long positions", "sell trades".
bool names_side_of_trades(std::string_view text)
{
    std::string_view previous;
    return any_token(text, [&previous](std::string_view token) {
        bool plural = token.size() > 1 && token.back() == 'S' && side_from_word(token.substr(0, token.size() - 1));
        bool trades = (token == "TRADES" || token == "POSITIONS") && side_from_word(previous);
        previous = token;
        return plural || trades;
    });
}

// Whether a word for a share, for every trade or for one of them in a language whose side words the
// parser reads follows an English close ("Close setengah", "Close la mitad", "Close sebagian", "Close
// semua", "Close posisi pertama"). Read as a close of the whole trade, half was closed in full, and
// "all" or "the first" reached the newest trade alone.
bool foreign_share_after_close(std::string_view text, size_t at)
{
    static constexpr WordList articles { std::array<std::string_view, 10> { "LA", "LE", "LES", "DIE", "DER", "DAS", "EL",
        "YANG", "POSISI", "DULU" } };
    static constexpr WordList shares { std::array<std::string_view, 30> { "SETENGAH", "SEPARUH", "SEBAGIAN", "PARSIAL",
        "SEMUA", "PERTAMA", "KEDUA", "MITAD", "METADE", "PARCIAL", "PARCIALMENTE", "TODO", "TODOS", "TODAS", "TUDO",
        "PRIMERA", "PRIMEIRA", "MOITI\xC3\x89", "PARTIEL", "PARTIELLE", "PARTIELLEMENT", "TOUT", "TOUS", "TOUTES",
        "H\xC3\x84LFTE", "HALBE", "TEILWEISE", "ALLES", "ALLE", "ERSTE" } };
    // The instrument may stand first: "Close GOLD setengah"; asked only where a share follows.
    std::string_view first;
    for (int words = 0; words < 3; ++words) {
        at = skip_blanks(text, at);
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != ','
            && text[end] != '.' && text[end] != '!')
            ++end;
        std::string_view word = text.substr(at, end - at);
        if (contains(shares, word))
            return first.empty() || names_instrument(first);
        if (words == 0 && !contains(articles, word))
            first = word;
        else if (!contains(articles, word))
            return false;
        at = end;
    }
    return false;
}

// Where `word` last stands in `text`, or npos: searched from the end for its byte at `key`, one
// that stands in few other words.
size_t last_standing(std::string_view text, std::string_view word, size_t key)
{
    for (size_t end = text.size(); end > key;) {
        const void* found = ::memrchr(text.data(), word[key], end);
        if (!found)
            break;
        size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        if (at >= key && text.substr(at - key).starts_with(word))
            return at - key;
        end = at;
    }
    return std::string_view::npos;
}

// Where `word` next stands in `text` at or after `from`, or npos: searched for its byte at `key`, one
// that stands in few other words.
size_t next_standing(std::string_view text, std::string_view word, size_t key, size_t from)
{
    for (size_t at = from + key; at < text.size(); ++at) {
        const void* found = std::memchr(text.data() + at, word[key], text.size() - at);
        if (!found)
            break;
        at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        if (text.substr(at - key).starts_with(word))
            return at - key;
    }
    return std::string_view::npos;
}

// Why a close cannot be carried out as written, if it cannot. A close that names one side ("Close
// all sells on gold") would also close the other: the trades it reaches are not told apart by
// side. A close whose share is a bare number ("Close GOLD 25", "Close 10 lots") or a word for most
// of it ("Close most of it") would close the whole where a part was meant. A close of the trades in
// profit or in loss ("Close all in profit", "Close the losing trades") would close the others too.
// Only the words of the close's own clause count.
std::optional<std::string_view> unclear_close(std::string_view text)
{
    bool in_close = false;
    // The words since the verb are at most "ALL" and one instrument: a number here is the share.
    bool share_next = false;
    bool seen_all = false;
    bool seen_instrument = false;
    std::string_view last;
    // Outside a close's clause nothing is told until the next close verb: past the last "CLOSE" or
    // "EXIT", the rest of a long post is not read.
    size_t last_verb = last_standing(text, "CLOSE", 0);
    if (size_t last_exit = last_standing(text, "EXIT", 1); last_exit != std::string_view::npos)
        last_verb = last_verb == std::string_view::npos ? last_exit : std::max(last_verb, last_exit);
    if (last_verb == std::string_view::npos)
        return std::nullopt;
    for (size_t i = 0; i < text.size();) {
        if (is_letter(text[i])) {
            std::string_view word = word_from(text, i);
            i += word.size();
            if (is_close_verb(word)) {
                if (foreign_share_after_close(text, i))
                    return unclear_share;
                in_close = share_next = true;
                seen_all = seen_instrument = false;
                continue;
            }
            if (!in_close)
                continue;
            bool plural_side = word.size() > 1 && word.back() == 'S' && side_from_word(word.substr(0, word.size() - 1));
            if (side_from_word(word) || plural_side)
                return one_side_close;
            if (word == "MOST" || word == "MAJORITY" || word == "BULK")
                return unclear_share;
            // A percentage told in words ("Close fifty percent") is a share the close does not read.
            if (word == "PERCENT" || word == "PCT") {
                size_t before = static_cast<size_t>(word.data() - text.data());
                while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
                    --before;
                if (before == 0 || !is_digit(text[before - 1]))
                    return unclear_share;
            }
            if (word == "LOSING" || word == "WINNING" || word == "PROFITABLE" || word == "LOSERS" || word == "WINNERS")
                return profit_or_loss_close;
            // "All in profit", "the trades in loss"; "we are in profit" tells where they stand.
            bool of_trades = last == "ALL" || last == "EVERYTHING" || last == "TRADES" || last == "POSITIONS"
                || last == "ONES" || last == "THOSE";
            last = word;
            if (word == "EXCEPT" || word == "EXCLUDING" || word == "BESIDES") {
                // What follows is what the close leaves out.
                in_close = false;
                continue;
            }
            if (word == "IN" && of_trades) {
                size_t next = skip_blanks(text, i);
                std::string_view state = word_from(text, next);
                if (state == "THE")
                    state = word_from(text, skip_blanks(text, next + state.size()));
                if (state == "PROFIT" || state == "LOSS" || state == "GREEN" || state == "RED" || state == "DRAWDOWN")
                    return profit_or_loss_close;
            }
            if (word == "ALL" && !seen_all && !seen_instrument)
                seen_all = true;
            else if (!seen_instrument && looks_like_instrument(word))
                seen_instrument = true;
            else
                share_next = false;
            continue;
        }
        if (is_digit(text[i])) {
            size_t end = number_end(text, i);
            size_t next = skip_blanks(text, end);
            size_t denominator = skip_blanks(text, next + 1);
            bool fraction = next + 1 < text.size() && text[next] == '/' && denominator < text.size() && is_digit(text[denominator]);
            std::string_view unit = word_from(text, next);
            bool in_words = unit.starts_with("THIRD") || unit.starts_with("QUARTER");
            if (in_close && share_next && !percent_at(text, next) && !fraction && !in_words)
                return unclear_share;
            share_next = false;
            i = end;
            continue;
        }
        if (text[i] == '\n' || ends_clause(text, i)) {
            if (in_close && i > last_verb)
                return std::nullopt;
            in_close = false;
        }
        ++i;
    }
    return std::nullopt;
}

// The share named right after profits to book ("Book profits on 1/3", "Secure profits on half",
// "Book profits on 25%"): the close is of that share, never the whole. A share it does not tell
// ("on most of it") is unclear; std::nullopt where no share follows.
std::optional<std::variant<protocol::ClosePortion, std::string_view>> share_of_profit_booked(std::string_view text)
{
    // Profits are booked only where one of their verbs starts. Each is looked for by a letter few
    // other words hold ("S" and "T" stand in most), the nearest read first.
    static constexpr std::array<std::pair<std::string_view, size_t>, 3> verbs { { { "BOOK", 0 }, { "SECURE", 2 },
        { "TAKE", 2 } } };
    std::array<size_t, verbs.size()> ahead {};
    for (size_t k = 0; k < verbs.size(); ++k)
        ahead[k] = next_standing(text, verbs[k].first, verbs[k].second, 0);
    for (size_t at = std::ranges::min(ahead); at != std::string_view::npos; at = std::ranges::min(ahead)) {
        for (size_t k = 0; k < verbs.size(); ++k) {
            if (ahead[k] == at)
                ahead[k] = next_standing(text, verbs[k].first, verbs[k].second, at + 1);
        }
        if (at > 0 && is_letter(text[at - 1]))
            continue;
        size_t end = profit_booked_end(text, at);
        if (end == std::string_view::npos)
            continue;
        size_t next = skip_blanks(text, end);
        std::string_view word = word_from(text, next);
        if (word == "ON" || word == "OF") {
            next = skip_blanks(text, next + word.size());
            word = word_from(text, next);
        }
        if (next < text.size() && is_digit(text[next])) {
            size_t number = number_end(text, next);
            size_t after = skip_blanks(text, number);
            if (percent_at(text, after)) {
                int percent = 0;
                std::from_chars(text.data() + next, text.data() + number, percent);
                if (percent <= 0 || percent >= 100 || text.substr(next, number - next).find('.') != std::string_view::npos)
                    return unclear_share;
                return protocol::ClosePortion::fraction(percent / 100.0);
            }
            size_t denominator = skip_blanks(text, after + 1);
            if (after < text.size() && text[after] == '/' && denominator < text.size() && is_digit(text[denominator])) {
                int over = 0;
                int under = 0;
                std::from_chars(text.data() + next, text.data() + number, over);
                std::from_chars(text.data() + denominator, text.data() + number_end(text, denominator), under);
                if (over <= 0 || under <= over)
                    return unclear_share;
                return protocol::ClosePortion::fraction(static_cast<double>(over) / under);
            }
            // Lots or a count of entries ("on 2 of 3 lots", "on 0.5 lots") tell no share of the trade;
            // pips or a price ("of 40 pips") tell the profit, not what is closed.
            static constexpr std::array<std::string_view, 11> counted = { "OF", "LOT", "LOTS", "ENTRY", "ENTRIES",
                "POSITION", "POSITIONS", "TRADE", "TRADES", "ORDER", "ORDERS" };
            if (contains(counted, word_from(text, after)))
                return unclear_share;
            continue;
        }
        if (word == "HALF")
            return protocol::ClosePortion::fraction(0.5);
        std::string_view count = word;
        if (word == "A" || word == "ONE" || word == "TWO")
            word = word_from(text, skip_blanks(text, next + word.size()));
        if (word.starts_with("THIRD") || word.starts_with("QUARTER")) {
            if (auto share = share_in_words(text.substr(next, static_cast<size_t>(word.data() - text.data()) + word.size() - next)))
                return protocol::ClosePortion::fraction(*share);
            return unclear_share;
        }
        if (count == "PART" || count == "PARTIAL" || count == "PARTIALS" || count == "SOME")
            return protocol::ClosePortion::default_share();
        if (count == "MOST" || count == "MAJORITY" || count == "BULK")
            return unclear_share;
    }
    return std::nullopt;
}

// Whether a phrase starts with the stop's label rather than a verb: "SL to 2345", "Stops to BE".
bool starts_with_stop_label(std::string_view phrase)
{
    return phrase.starts_with("SL") || phrase.starts_with("S/L") || phrase.starts_with("STOP");
}

// Whether the words from `at` on report the level before them reached: "SL to 2345 hit", "SL to
// entry was hit", "SL moved to entry and got hit", also with an emoji before the word ("TP 2360 ✅
// hit"). "SL to BE TP1 hit" reports the target.
bool reported_hit(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 9> between = { "WAS", "IS", "GOT", "GETS", "HAS", "BEEN", "JUST",
        "AND", "ALREADY" };
    auto skip_marks = [text](size_t from) {
        while (from < text.size()
            && (text[from] == ' ' || text[from] == '\t' || static_cast<unsigned char>(text[from]) >= 0x80))
            ++from;
        return from;
    };
    // After a mark, "hit" with the reader's button is a call to them ("TP 2360 ✅ hit like", "🚀 HIT
    // THE LIKE BUTTON", "👉 hit me up"), no report; "hit like a charm" and "hit the target" report.
    auto calls_reader = [text](size_t from) {
        std::string_view object = word_from(text, from);
        std::string_view then = word_from(text, skip_blanks(text, from + object.size()));
        if (object == "THE")
            return then == "LIKE" || then == "BUTTON" || then == "BELL";
        return object == "ME" || (object == "LIKE" && then != "A");
    };
    // A report the question mark ends is asked, not made ("TP 2360 ✅ REACHED?").
    auto asked = [text](size_t end) {
        end = skip_blanks(text, end);
        return end < text.size() && text[end] == '?';
    };
    size_t level_end = at;
    for (at = skip_marks(at); at < text.size() && is_letter(text[at]); at = skip_marks(at)) {
        std::string_view word = word_from(text, at);
        if (word == "HIT") {
            bool marked = std::any_of(text.begin() + static_cast<std::ptrdiff_t>(level_end),
                text.begin() + static_cast<std::ptrdiff_t>(at), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            size_t next = skip_blanks(text, at + word.size());
            return !(marked && calls_reader(next)) && !asked(next);
        }
        if (word == "REACHED" || word == "TRIGGERED" || word == "TOUCHED" || word == "TAKEN" || word == "SMASHED")
            return !asked(at + word.size());
        if (!contains(between, word))
            return false;
        at += word.size();
    }
    return false;
}

// Whether the words after a stop's new level, up to its sentence's end, tell the move as done on a
// trade since ended or in the past: "... and got stopped out", "... and it hit", "... yesterday",
// "... 2 days ago". A report of what was done then, not a move to make now on the trade running.
bool move_told_as_past(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 12> between = { "AND", "THEN", "BUT", "IT", "WE", "I", "GOT",
        "WAS", "WERE", "JUST", "ALREADY", "ALSO" };
    static constexpr std::array<std::string_view, 3> past = { "YESTERDAY", "EARLIER", "PREVIOUSLY" };
    static constexpr std::array<std::string_view, 4> times = { "WEEK", "NIGHT", "TIME", "SESSION" };
    static constexpr std::array<std::string_view, 6> units = { "DAY", "DAYS", "HOUR", "HOURS", "WEEK", "WEEKS" };
    auto asked = [text](size_t end) {
        end = skip_blanks(text, end);
        return end < text.size() && text[end] == '?';
    };
    while (at < text.size()) {
        char c = text[at];
        if (c == '\n' || c == '!' || c == '?' || c == ';' || (c == '.' && ends_clause(text, at)))
            return false;
        if (!is_letter(c) && !is_digit(c)) {
            ++at;
            continue;
        }
        std::string_view word = word_from(text, at);
        size_t next = skip_blanks(text, at + word.size());
        std::string_view then = word_from(text, next);
        if (contains(past, word))
            return true;
        if (word == "LAST")
            return contains(times, then);
        // "2 days ago": a count of time before "ago".
        if (is_digit(c))
            return contains(units, then) && word_from(text, skip_blanks(text, next + then.size())) == "AGO";
        // "Got stopped out", "and it hit"; a target reached after it ("and it hit TP1") is why the
        // stop moves.
        if (word == "STOPPED")
            return then.starts_with("OUT") && !asked(next + then.size());
        if (word == "HIT")
            return !then.starts_with("TP") && !then.starts_with("TARGET") && !asked(at + word.size());
        if (!contains(between, word))
            return false;
        at += word.size();
    }
    return false;
}

// Whether the stop move from `from` to `to` is told in a recap: under a results heading on its line
// or the line above ("Today's results: SL 2330 -> 2345", "RESULTS:\nSL to 2345"), or, told with no
// verb asking for it (by the stop's label, or after "we" or "I"), with its profit in pips after the
// level ("SL 2330 -> 2345 +150 pips", "We put SL at 2345 +150 pips") or with a past time opening its
// sentence ("Yesterday we moved SL to 2345"). "Move SL to 2345 (+150 pips locked)" asks.
// How far before a stop move its recap's heading or past time is looked for.
constexpr size_t recap_reach = 256;

bool move_told_in_recap(std::string_view text, size_t from, size_t to)
{
    static constexpr std::array<std::string_view, 3> headings = { "RESULT", "RESULTS", "RECAP" };
    static constexpr std::array<std::string_view, 3> speakers = { "WE", "I", "THEY" };
    static constexpr std::array<std::string_view, 4> units = { "PIPS", "PIP", "POINTS", "POINT" };
    // Only so far back: a post of many reports on one long line was read again from its line's start
    // at each of them. A heading or a past time further back than that is no part of the move's telling.
    const size_t reach = from > recap_reach ? from - recap_reach : 0;
    size_t line = from;
    while (line > reach && text[line - 1] != '\n')
        --line;
    size_t above = line;
    if (above > 0 && text[above - 1] == '\n') {
        --above;
        while (above > reach && text[above - 1] != '\n')
            --above;
    }
    // Each heading starts "RE": only where that stands is a word read.
    std::string_view heads = text.substr(0, from + 1);
    for (size_t at = heads.find("RE", above); at < from; at = heads.find("RE", at + 1)) {
        if (at > 0 && is_letter(text[at - 1]))
            continue;
        std::string_view word = word_from(text, at);
        if (!contains(headings, word))
            continue;
        size_t after = at + word.size();
        while (after < from && (text[after] == ' ' || text[after] == '\t' || text[after] == '*'
                   || static_cast<unsigned char>(text[after]) >= 0x80))
            ++after;
        if (after < text.size() && (text[after] == ':' || text[after] == '\n'))
            return true;
    }
    if (!starts_with_stop_label(text.substr(from)) && !contains(speakers, word_before(text, from)))
        return false;
    size_t at = skip_blanks(text, to);
    if (at < text.size() && text[at] == '(')
        at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == '+') {
        size_t end = number_end(text, skip_blanks(text, at + 1));
        if (end > at + 1 && contains(units, word_from(text, skip_blanks(text, end))))
            return true;
    }
    size_t start = from;
    while (start > reach && text[start - 1] != '\n' && text[start - 1] != '.' && text[start - 1] != '!' && text[start - 1] != '?')
        --start;
    if (start == reach && reach > 0)
        return false;
    start = skip_blanks(text, start);
    std::string_view first = word_from(text, start);
    size_t past_first = start + first.size();
    if (first == "YESTERDAY" || first == "EARLIER")
        return past_first >= text.size() || text[past_first] != '\'';
    return first == "LAST" && contains(std::array<std::string_view, 3> { "WEEK", "NIGHT", "TIME" }, word_from(text, skip_blanks(text, past_first)));
}

// Where a post asks for the stop at break-even, if it does. A stop at entry reported hit ("SL to
// entry was hit", "Stop at BE hit") is a result, as a stop at a price is, and so is one told as
// moved there on a trade since ended ("Moved SL to BE and got stopped out").
std::optional<LevelPhrase> asks_break_even(std::string_view text)
{
    if (!break_even_pattern().present(text))
        return std::nullopt;
    // Read once: a long post of reports would read the whole text again at each of them.
    std::optional<bool> sided;
    auto side_named = [&sided, text] { return sided ? *sided : *(sided = names_side(text)); };
    std::optional<LevelPhrase> asked;
    break_even_pattern().each(text, [&](const Match& m) {
        if ((move_told_as_past(text, m.end) || move_told_in_recap(text, m.start, m.end)) && !side_named())
            return true;
        if (!starts_with_stop_label(text.substr(m.start)) || !reported_hit(text, m.end))
            asked = LevelPhrase { m.start, m.end, false };
        return !asked;
    });
    return asked;
}

// The verbs of a stop reported moved, the keywords of its pattern, each ending in "ED".
constexpr std::array<std::string_view, 8> reported_move_verbs = { "MOVED", "CHANGED", "ADJUSTED", "UPDATED", "RAISED",
    "LOWERED", "TRAILED", "SHIFTED" };

// Whether a list of words parted by "|" is `words`, in their order.
constexpr bool lists_words(std::string_view list, std::span<const std::string_view> words)
{
    for (std::string_view word : words) {
        if (!list.starts_with(word) || (list.size() > word.size() && list[word.size()] != '|'))
            return false;
        list.remove_prefix(std::min(list.size(), word.size() + 1));
    }
    return list.empty();
}
static_assert(lists_words(pattern_table[17].keywords, reported_move_verbs));

// Whether one of the verbs of a stop reported moved stands in an upper-case text, read where an
// "ED" stands: the pattern's search for each verb's first letters found nearly every byte in a long
// text of common letters.
bool holds_reported_move_verb(std::string_view text)
{
    static const Keywords ending("ED");
    for (size_t at = ending.next(text, 0); at != std::string_view::npos; at = ending.next(text, at + 1)) {
        size_t end = at + 2;
        // The first letters let nearly every verb go before a comparison is called.
        bool verb = std::ranges::any_of(reported_move_verbs, [text, end](std::string_view word) {
            return end >= word.size() && text[end - word.size()] == word[0]
                && text.substr(end - word.size(), word.size()) == word;
        });
        if (verb)
            return true;
    }
    return false;
}

// A stop move asked for, or one the provider reports having made ("SL moved to 2345"). Every verb
// of a report ends in "ED", a quicker test than the pattern's own. Without a verb ("SL to 2330")
// beside a buy or sell word it belongs to the entry, not to a trade already open, and reported hit
// in its clause ("SL to 2345 was hit") it is a result. A move told as done on a trade since ended
// or in the past is passed over for a move asked after it; beside a side the entry's readings judge
// the report.
std::optional<Match> stop_move(std::string_view text)
{
    // Read once: a long post of reports would read the whole text again at each of them.
    std::optional<bool> sided;
    auto side_named = [&sided, text] { return sided ? *sided : *(sided = names_side(text)); };
    std::optional<Match> moved;
    move_stop_pattern().each(text, [&](const Match& m) {
        if ((move_told_as_past(text, m.end) || move_told_in_recap(text, m.start, m.end)) && !side_named())
            return true;
        bool verbless = starts_with_stop_label(text.substr(m.start));
        if (!verbless || (!side_named() && !reported_hit(text, m.end)))
            moved = m;
        return false;
    });
    // Where the pattern's keywords apply, a text without them has no match.
    if (moved || text.find("ED") == std::string_view::npos
        || (!detail::folds_into_ascii(text) && !holds_reported_move_verb(text)))
        return moved;
    reported_stop_pattern().each(text, [&](const Match& m) {
        if ((!move_told_as_past(text, m.end) && !move_told_in_recap(text, m.start, m.end)) || side_named())
            moved = m;
        return !moved;
    });
    return moved;
}

// Whether a stop phrase names the level the stop leaves before its new one ("SL 2330 -> 2345").
// Without a verb beside an entry's side, that is a range or a second stop the entry has never
// read as its own: its reading stays as it was.
bool names_level_left(std::string_view text, const Match& m)
{
    return next_digit(text, m.start) < static_cast<size_t>(m.group(1)->data() - text.data());
}

// Whether a post says no more than "BE", the channels' short word for moving the stop to
// break-even: "BE", "BE now", "GOLD BE ✅", "Move to BE". Only the whole post counts: in a sentence
// "be" is the verb ("be careful", "will be"), and a list of results marks trades that ended at
// break-even ("EURUSD BE").
bool says_only_break_even(std::string_view text)
{
    if (text.find("BE") == std::string_view::npos)
        return false;
    bool be = false;
    std::string_view previous;
    for (size_t i = 0; i < text.size();) {
        // "BE?" asks.
        if (is_digit(text[i]) || text[i] == '?')
            return false;
        if (!is_letter(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && (is_letter(text[end]) || is_digit(text[end])))
            ++end;
        std::string_view word = text.substr(i, end - i);
        i = end;
        be = be || word == "BE";
        bool moves = word == "MOVE" || (word == "TO" && previous == "MOVE");
        // A title heading the post on its line, or before its colon ("PERFECT: BE"), says nothing more.
        size_t after = end;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '*'))
            ++after;
        bool title = previous.empty() && after < text.size() && text[after] == '\n' && contains(heading_words, word);
        if (word != "BE" && word != "NOW" && !moves && !title && !contains(polite_words, word) && !names_instrument(word))
            return false;
        previous = word;
    }
    return be;
}

std::vector<std::string_view> tokens_of(std::string_view text) { return detail::symbol_tokens(text); }

// Traders' shorthand for a pair with a broker's letter after a separator ("GU.m"), read as the
// shorthand alone: without its separator it is a word of three letters ("GUM") that names nothing.
std::optional<std::string_view> shorthand_before_suffix(std::string_view token)
{
    // A point after the letter ends the sentence: "Close GOLD and GU.m. Booked".
    if (token.size() == 5 && token.back() == '.')
        token.remove_suffix(1);
    if (token.size() != 4 || (token[2] != '.' && token[2] != '_' && token[2] != '-') || !is_letter(token[3]))
        return std::nullopt;
    std::string_view stem = token.substr(0, 2);
    if (!contains(known_instruments, stem))
        return std::nullopt;
    return stem;
}

// A token without its separators, as strip_symbol_separators gives it, but without a copy for a
// token that has none and without an allocation for one of a token's usual length: asked of every
// word of a long post. A pair's shorthand with a broker's letter is the shorthand.
class Unseparated {
public:
    explicit Unseparated(std::string_view token)
    {
        if (find_mark(token, "-._") == std::string_view::npos) {
            m_view = token;
        } else if (auto shorthand = shorthand_before_suffix(token)) {
            m_view = *shorthand;
        } else if (token.size() <= m_chars.size()) {
            size_t size = 0;
            for (char c : token) {
                if (c != '-' && c != '.' && c != '_')
                    m_chars[size++] = c;
            }
            m_view = std::string_view(m_chars.data(), size);
        } else {
            m_long = strip_symbol_separators(token);
            m_view = m_long;
        }
    }
    Unseparated(const Unseparated&) = delete;
    Unseparated& operator=(const Unseparated&) = delete;

    std::string_view view() const { return m_view; }

private:
    std::array<char, 16> m_chars {};
    std::string m_long;
    std::string_view m_view;
};

bool token_names_instrument(std::string_view token)
{
    return !contains(non_symbol_words, token) && names_instrument(Unseparated(token).view());
}

bool names_other_instrument(std::string_view token, std::string_view other)
{
    return token_names_instrument(token) && !same_instrument(Unseparated(token).view(), Unseparated(other).view());
}

// Whether a post names two different instruments ("Close EURUSD now, GOLD SL to BE").
bool names_several_instruments(std::string_view text)
{
    std::optional<std::string> named;
    std::string stripped;
    // The words last looked up as names, with the answer: a long post repeating its lines asks it
    // of the same few words again and again.
    std::array<std::pair<std::string_view, bool>, 8> looked {};
    size_t next_looked = 0;
    return any_token(text, [&](std::string_view token) {
        // Asked of every manage post: most words are plain words of another length than a pair's
        // and are let go at once, with no copy.
        // Its separators and digits, told in one walk over it by a table of the bytes: 1 for a
        // separator, 2 for a digit.
        static constexpr std::array<std::uint8_t, 256> kinds = [] {
            std::array<std::uint8_t, 256> of {};
            of['-'] = of['.'] = of['_'] = 1;
            for (char c = '0'; c <= '9'; ++c)
                of[static_cast<unsigned char>(c)] = 2;
            return of;
        }();
        size_t size = token.size();
        unsigned seen_kinds = 0;
        for (char c : token) {
            std::uint8_t kind = kinds[static_cast<unsigned char>(c)];
            size -= kind & 1;
            seen_kinds |= kind;
        }
        bool digits = (seen_kinds & 2) != 0;
        // A coin by its code, or gold with a broker's suffix ("GOLD.m"), is shorter.
        bool shorter = (size == 3 && names_coin(token)) || (size == 5 && token.starts_with("GOLD"));
        // A known name may end a sentence ("Close GOLD. EURUSD new TP 1.09"). A word with no
        // separator is its own name, with no copy.
        if (size != 6 && size != 7 && !digits && !shorter
            && !contains(known_instruments, size == token.size() ? token : Unseparated(token).view()))
            return false;
        auto seen = std::find_if(looked.begin(), looked.end(), [token](const auto& word) { return word.first == token; });
        if (seen != looked.end() && !seen->second)
            return false;
        std::string_view symbol = token;
        if (size != token.size()) {
            stripped = Unseparated(token).view();
            symbol = stripped;
        }
        if (seen == looked.end()) {
            bool names = names_instrument(symbol) && !contains(non_symbol_words, token);
            looked[next_looked++ % looked.size()] = { token, names };
            if (!names)
                return false;
        }
        if (named)
            return *named != symbol;
        named = std::string(symbol);
        return false;
    });
}

// What one parse asks of a text more than once, each worked out on first use: reading a long
// post again for each question would cost a pass over all of it every time.
class TextFacts {
public:
    explicit TextFacts(std::string_view text) : m_text(text) {}
    // A text read as it stands, its conditions not left out: what a conditional post asks.
    struct Unconditional {};
    TextFacts(std::string_view text, Unconditional) : m_text(text), m_unconditioned(std::optional<std::string> {}) {}
    TextFacts(const TextFacts&) = delete;
    TextFacts& operator=(const TextFacts&) = delete;

    std::string_view text() const { return m_text; }

    // The text with its conditional lines blanked, or nothing when it has none.
    const std::optional<std::string>& unconditioned()
    {
        if (!m_unconditioned)
            m_unconditioned = without_conditional_lines(m_text);
        return *m_unconditioned;
    }

    // The text an instruction acts on: without its conditional lines.
    std::string_view acting()
    {
        const auto& blanked = unconditioned();
        return blanked ? std::string_view(*blanked) : m_text;
    }

    bool names_several_instruments()
    {
        if (!m_several)
            m_several = parser::names_several_instruments(m_text);
        return *m_several;
    }

private:
    std::string_view m_text;
    std::optional<std::optional<std::string>> m_unconditioned;
    std::optional<bool> m_several;
};

// Words for what is left of a trade after a part of it closed ("the rest", "the remaining",
// "runners").
bool names_rest_of_trade(std::string_view word)
{
    return word == "REST" || word == "REMAINING" || word == "REMAINDER" || word == "RUNNERS";
}

// What a post says of the rest of its trade: nothing, that it stays open ("let the rest run", "SL
// to BE for the remaining", "leave runners"), or that it is closed ("close the rest now"). "The
// rest of the week" is no part of a trade, and "the remaining trades" are other trades.
enum class Rest { unsaid, kept, closed };

Rest rest_of_trade(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> closing = { "CLOSE", "CLOSING", "EXIT", "BOOK", "TAKE", "SECURE" };
    static constexpr std::array<std::string_view, 6> others
        = { "OF", "TRADES", "POSITIONS", "SIGNALS", "PAIRS", "ORDERS" };
    // Read token by token, with the three before it (none before the first): a long post is not
    // listed whole. A rest found waits for the token after it, which may make it another thing.
    std::array<std::string_view, 3> before {};
    std::optional<Rest> pending;
    Rest said = Rest::unsaid;
    bool closed = any_token(text, [&](std::string_view word) {
        if (pending && !contains(others, word)) {
            if (*pending == Rest::closed)
                return true;
            said = Rest::kept;
        }
        pending.reset();
        bool after_the = before[0] == "THE";
        bool rest = (names_rest_of_trade(word) && (word != "REST" || after_the)) || word == "RUNNER";
        if (rest) {
            size_t verb = after_the ? 1 : 0;
            if (verb < before.size() && (before[verb] == "ALL" || before[verb] == "THE"))
                ++verb;
            pending = verb < before.size() && contains(closing, before[verb]) ? Rest::closed : Rest::kept;
        }
        before = { word, before[0], before[1] };
        return false;
    });
    if (closed || pending == Rest::closed)
        return Rest::closed;
    return pending ? Rest::kept : said;
}

struct VerblessTarget {
    std::uint8_t index = 1;
    std::string_view digits;
    LevelPhrase phrase;
};

// Where the new level starts after the level a stop or a target leaves, named before it ("2360 to
// 2370", "from 2360 -> 2370"); `at` itself when none is named there.
size_t past_level_left(std::string_view text, size_t at)
{
    size_t next = word_at(text, at, "FROM") ? skip_blanks(text, at + 4) : at;
    size_t end = number_end(text, next);
    if (end == next)
        return at;
    next = skip_blanks(text, end);
    std::string_view rest = text.substr(next);
    if (word_at(text, next, "TO") || rest.starts_with("->") || rest.starts_with("=>") || rest.starts_with(">>"))
        next += 2;
    else if (rest.starts_with("\xE2\x86\x92"))
        next += 3;
    else
        return at;
    next = skip_blanks(text, next);
    return next < text.size() && is_digit(text[next]) ? next : at;
}

// The number of a target written apart from its label ("TP 2 to 2380", "TP 2 2380"): a lone digit
// with more after it, as a verb's target reads it ("Move TP 2 to 2380"). Read as the level the first
// target leaves, or as its level, the first target moved instead. Moves `at` past it.
std::optional<std::uint8_t> target_number_apart(std::string_view text, size_t& at)
{
    if (at + 1 >= text.size() || text[at] < '1' || text[at] > '9' || is_digit(text[at + 1]) || text[at + 1] == '.')
        return std::nullopt;
    size_t after = skip_blanks(text, at + 1);
    if (after == at + 1 || after >= text.size() || text[after] == '\n')
        return std::nullopt;
    auto index = static_cast<std::uint8_t>(text[at] - '0');
    at = after;
    return index;
}

// The length of the arrow that leads a new level at `at` ("->", "-->", "=>", "→"), 0 for none.
size_t arrow_length(std::string_view text, size_t at)
{
    std::string_view rest = text.substr(at);
    if (rest.starts_with("-->") || rest.starts_with("\xE2\x86\x92"))
        return 3;
    return rest.starts_with("->") || rest.starts_with("=>") ? 2 : 0;
}

// Each target given a new level with "to" and no verb between, from `from` on, handed to `found`
// until it returns true: "TP to 2380", "TP2 to 2390", "target to 2380", "take profit to 2380", and
// the targets in the plural ("TPs to 2380"). Not one reported reached ("TP to 2380 hit"). With
// `level_left` the level a target leaves may lead the new one ("TP 2360 to 2370"); an entry's
// levels read so would be a range.
template<typename Found>
void targets_given_to(std::string_view text, size_t from, Found found, bool level_left = false)
{
    if (text.find("TP", from) == std::string_view::npos && text.find("TARGET", from) == std::string_view::npos
        && text.find("PROFIT", from) == std::string_view::npos)
        return;
    any_token(text.substr(from), [&](std::string_view token) {
        bool indexed = token.size() == 3 && token.starts_with("TP") && token[2] >= '1' && token[2] <= '9';
        size_t start = static_cast<size_t>(token.data() - text.data());
        if (token == "PROFIT" || token == "PROFITS") {
            std::string_view take = word_before(text, start);
            if (take != "TAKE")
                return false;
            start = static_cast<size_t>(take.data() - text.data());
        } else if (token != "TP" && token != "TPS" && token != "TARGET" && token != "TARGETS" && !indexed
            && !(token.starts_with("TAKE") && Unseparated(token).view() == "TAKEPROFIT")) {
            return false;
        }
        size_t next = skip_blanks(text, static_cast<size_t>(token.data() - text.data()) + token.size());
        auto apart = indexed || token.starts_with("TAKE") || token == "PROFIT" || token == "PROFITS"
            ? std::nullopt
            : target_number_apart(text, next);
        size_t left = level_left ? past_level_left(text, next) : next;
        if (left != next)
            next = left;
        else if (!word_at(text, next, "TO"))
            return false;
        else
            next = skip_blanks(text, next + 2);
        size_t end = number_end(text, next);
        if (end == next || reported_hit(text, end))
            return false;
        return found(VerblessTarget { static_cast<std::uint8_t>(indexed ? token[2] - '0' : apart.value_or(1)),
            text.substr(next, end - next), LevelPhrase { start, end, false } });
    });
}

// Whether a target's bare level at `at` ends the instruction: nothing after it on its line, a stop,
// or a word that asks ("... and TP 2370", "TP 2370 now", "TP 2370, SL 2345"). After it a mark, a
// count of pips or a word ("TP1 2360 ✅", "TP 2360 +150 pips", "TP1 2360 done") reports it reached.
bool ends_bare_level(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 14> asking = { "AND", "NOW", "ASAP", "IMMEDIATELY", "PLEASE", "PLS",
        "PLZ", "TOO", "ALSO", "GUYS", "ALL", "ON", "FOR", "SL" };
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    if (at == text.size() || text[at] == '\n' || text[at] == '\r' || text[at] == '.' || text[at] == ','
        || text[at] == ';' || text[at] == '!' || text[at] == '&')
        return true;
    return contains(asking, word_from(text, at));
}

// Whether a target is given a level at `at`, after a mark or "and" there: "TP2 → 2380", ", TP2 2390".
bool target_given_at(std::string_view text, size_t at)
{
    at = skip_blanks(text, at);
    if (at < text.size() && (text[at] == ',' || text[at] == '&' || text[at] == ';'))
        at = skip_blanks(text, at + 1);
    if (word_at(text, at, "AND"))
        at = skip_blanks(text, at + 3);
    std::string_view label = word_from(text, at);
    bool indexed = label.size() == 3 && label.starts_with("TP") && label[2] >= '1' && label[2] <= '9';
    if (label != "TP" && label != "TARGET" && !indexed)
        return false;
    size_t next = skip_blanks(text, at + label.size());
    if (next < text.size() && text[next] == ':')
        next = skip_blanks(text, next + 1);
    else if (word_at(text, next, "TO") || word_at(text, next, "AT"))
        next = skip_blanks(text, next + 2);
    else if (size_t arrow = arrow_length(text, next))
        next = skip_blanks(text, next + arrow);
    size_t end = number_end(text, next);
    return end > next && !reported_hit(text, end);
}

// Past the running trade named at `at` ("on the buy", "for the sell"), or `at` where none is.
size_t past_running_trade(std::string_view text, size_t at)
{
    std::string_view word = word_from(text, at);
    if (word != "ON" && word != "FOR")
        return at;
    size_t next = skip_blanks(text, at + word.size());
    for (int words = 0; words < 2; ++words) {
        std::string_view side = word_from(text, next);
        if (side_from_word(side))
            return side_names_running_trade(text, side) ? skip_blanks(text, next + side.size()) : at;
        next = skip_blanks(text, next + side.size());
    }
    return at;
}

// A target given a new level without a verb of its own after a stop move ("Move SL to 2345 and TP
// to 2380", "Move SL to BE and TP 2360 to 2370"), or given its bare level right after the stop's new
// one ("Move SL 2345 TP 2370", "Put SL at 2345 and TP at 2370", "Move SL 2345 and TP -> 2370",
// "Move SL 2330 to 2345 and TP 2360 to 2370"), or after break-even ("Move SL to BE and TP 2370",
// "Risk free and TP 2370"): the verb serves both, and the target left out, half the instruction
// would be carried out. Targets with "to" are looked for from `from`; `level_end` is where the
// stop's new level or break-even ends, 0 for none. A bare level after a comma moves too ("Move SL to
// BE, TP 2370"); beside a side word it is the entry's own ("XAUUSD BUY running, move SL to 2360, TP
// 2380").
std::optional<VerblessTarget> target_after_stop(std::string_view text, size_t from, size_t level_end)
{
    if (level_end > 0) {
        size_t at = skip_blanks(text, level_end);
        // A word that only asks may close the stop's part ("Move SL to BE now and TP 2370").
        static constexpr std::array<std::string_view, 6> asking = { "NOW", "ASAP", "IMMEDIATELY", "PLEASE", "PLS", "PLZ" };
        auto past_asking = [&](size_t place) {
            std::string_view word = word_from(text, place);
            return contains(asking, word) ? skip_blanks(text, place + word.size()) : place;
        };
        // So may the trade it is for ("Move SL to 2345 on the buy, TP 2370", "... on the buy now, TP 2370").
        at = past_asking(past_running_trade(text, past_asking(at)));
        // A comma joins them as "and" does ("Move SL to BE, TP 2370").
        if (at < text.size() && (text[at] == '&' || text[at] == ','))
            at = skip_blanks(text, at + 1);
        else if (word_at(text, at, "AND"))
            at = skip_blanks(text, at + 3);
        std::string_view label = word_from(text, at);
        bool indexed = label.size() == 3 && label.starts_with("TP") && label[2] >= '1' && label[2] <= '9';
        if ((label == "TP" || label == "TARGET" || indexed) && !names_side_to_take(text)) {
            size_t next = skip_blanks(text, at + label.size());
            if (next < text.size() && text[next] == ':')
                next = skip_blanks(text, next + 1);
            else if (word_at(text, next, "AT"))
                next = skip_blanks(text, next + 2);
            else if (size_t arrow = arrow_length(text, next))
                next = skip_blanks(text, next + arrow);
            auto apart = indexed ? std::nullopt : target_number_apart(text, next);
            next = past_level_left(text, next);
            size_t end = number_end(text, next);
            // A second target after it ("Move SL to BE, TP1 2370 TP2 2390") is read, and the post
            // refused for it as any two targets moved are.
            if (end > next && !reported_hit(text, end) && (ends_bare_level(text, end) || target_given_at(text, end)))
                return VerblessTarget { static_cast<std::uint8_t>(indexed ? label[2] - '0' : apart.value_or(1)),
                    text.substr(next, end - next), LevelPhrase { at, end, false } };
        }
    }
    std::optional<VerblessTarget> first;
    targets_given_to(
        text, from,
        [&first](const VerblessTarget& target) {
            first = target;
            return true;
        },
        true);
    return first;
}

// A target moved by a verb with an arrow before its new level ("Move TP → 2370", "Move TP2 → 2380",
// "Update the take profit → 2370"), looked for back from each arrow the text holds: in the target
// pattern the arrow slowed every search, and there "TP2 → 2380" read the index as the level left.
std::optional<VerblessTarget> target_moved_by_arrow(std::string_view text)
{
    static constexpr std::string_view arrow = "\xE2\x86\x92";
    static constexpr std::array<std::string_view, 6> verbs = { "MOVE", "UPDATE", "CHANGE", "SET", "EXTEND", "NEW" };
    for (size_t at = text.find(arrow); at != std::string_view::npos; at = text.find(arrow, at + arrow.size())) {
        size_t end = at;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
            --end;
        std::uint8_t index = 1;
        if (end > 0 && text[end - 1] >= '1' && text[end - 1] <= '9' && (end < 2 || !is_digit(text[end - 2]))) {
            index = static_cast<std::uint8_t>(text[end - 1] - '0');
            --end;
        }
        std::string_view label = word_before(text, end);
        if (label == "PROFIT" && word_before(text, static_cast<size_t>(label.data() - text.data())) == "TAKE")
            label = word_before(text, static_cast<size_t>(label.data() - text.data()));
        else if (label != "TP" && label != "TARGET" && label != "TAKEPROFIT")
            continue;
        std::string_view verb = word_before(text, static_cast<size_t>(label.data() - text.data()));
        if (verb == "THE" || verb == "YOUR")
            verb = word_before(text, static_cast<size_t>(verb.data() - text.data()));
        size_t next = skip_blanks(text, at + arrow.size());
        size_t number = number_end(text, next);
        if (!contains(verbs, verb) || number == next)
            continue;
        size_t from = static_cast<size_t>(verb.data() - text.data());
        return VerblessTarget { index, text.substr(next, number - next), LevelPhrase { from, number, verb == "SET" } };
    }
    return std::nullopt;
}

// Whether a stop is told to move in words no stop reading takes ("move SL -> 2345", "move SL below
// 2340", "put SL on BE", "SL => BE"): beside a close, carrying the close out alone would drop half
// of what the trader asked. Asked only of a post with a close and no stop read. Profits to lock as
// an instruction of its own ("Close half and lock profits", "..., lock in profits") are mostly the
// stop moved into profit, to no level said; "to lock profits" only tells what the close is for.
bool tells_unread_stop_move(std::string_view text)
{
    static constexpr std::array<std::string_view, 14> verbs = { "MOVE", "MOVING", "PUT", "SET", "SHIFT", "ADJUST",
        "CHANGE", "UPDATE", "PLACE", "DRAG", "TRAIL", "RAISE", "LOWER", "BRING" };
    static constexpr std::array<std::string_view, 5> owners = { "THE", "YOUR", "YOURS", "MY", "OUR" };
    static constexpr std::array<std::string_view, 5> labels = { "SL", "SLS", "STOPLOSS", "STOP", "STOPS" };
    static constexpr std::array<std::string_view, 4> sides = { "BELOW", "ABOVE", "UNDER", "INTO" };
    auto locks_profit = [text](size_t at) {
        std::string_view object = word_from(text, skip_blanks(text, at + 4));
        if (object == "IN" || object == "SOME" || object == "THE" || object == "YOUR")
            object = word_from(text, skip_blanks(text, static_cast<size_t>(object.data() - text.data()) + object.size()));
        if (object != "PROFIT" && object != "PROFITS" && object != "GAINS")
            return false;
        std::string_view before = word_before(text, at);
        size_t mark = at;
        while (mark > 0 && (text[mark - 1] == ' ' || text[mark - 1] == '\t'))
            --mark;
        return before == "AND" || before == "THEN" || before == "ALSO"
            || (mark > 0 && (text[mark - 1] == ',' || text[mark - 1] == '&' || text[mark - 1] == '+'));
    };
    static constexpr std::array<std::string_view, 3> stops = { "SL", "STOP", "LOCK" };
    if (!holds_any(text, stops))
        return false;
    return any_token(text, [&](std::string_view token) {
        while (!token.empty() && !is_letter(token.back()))
            token.remove_suffix(1);
        if (token == "LOCK")
            return locks_profit(static_cast<size_t>(token.data() - text.data()));
        if (!contains(labels, token))
            return false;
        size_t at = static_cast<size_t>(token.data() - text.data());
        size_t end = at + token.size();
        // "Stop loss" is one label.
        if (token == "STOP" && word_at(text, skip_blanks(text, end), "LOSS"))
            end = skip_blanks(text, end) + 4;
        std::string_view verb = word_before(text, at);
        if (contains(owners, verb))
            verb = word_before(text, static_cast<size_t>(verb.data() - text.data()));
        // A bare "stop" is a stop only after a verb that moves one ("stop here" is no level).
        if (contains(verbs, verb))
            return !contains(std::array<std::string_view, 4> { "DONT", "NOT", "NEVER", "T" },
                word_before(text, static_cast<size_t>(verb.data() - text.data())));
        if (token == "STOP" || token == "STOPS")
            return false;
        size_t next = skip_blanks(text, end);
        std::string_view rest = text.substr(next);
        if (rest.starts_with("->") || rest.starts_with("=>") || rest.starts_with("\xE2\x86\x92"))
            return true;
        std::string_view word = word_from(text, next);
        if (contains(sides, word))
            return true;
        std::string_view level = word_from(text, skip_blanks(text, next + word.size()));
        return word == "ON" && (level == "BE" || level == "ENTRY" || level == "BREAKEVEN");
    });
}

// The share written right before a close ("50% close now", "1/2 close", "Partial 30% close here"):
// the close is of that share, as "Close 50% now" is. Only a share opening its clause, or after
// "partial", a verb of the close or the instrument, is one: after another word ("TP1 hit 50% close
// now") it may be a result, and the close is unclear; a signed one ("+50% close now") is a result.
// std::nullopt where no share stands right before a close.
struct ShareBeforeClose {
    std::variant<protocol::ClosePortion, std::string_view> share;
    // Of a close of all ("50% close all"): that share of each trade, as "Close all 50%" is.
    bool of_all = false;
};

std::optional<ShareBeforeClose> share_before_close(std::string_view text)
{
    auto blank_before = [text](size_t at) {
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
            --at;
        return at;
    };
    auto digits_before = [text](size_t at) {
        while (at > 0 && (is_digit(text[at - 1]) || text[at - 1] == '.'))
            --at;
        return at;
    };
    for (size_t at = text.find("CLOSE"); at != std::string_view::npos; at = text.find("CLOSE", at + 5)) {
        // "Close to" tells where the price stands; a share after the close is its own ("Daily loss
        // limit: 2% Close half").
        if ((at > 0 && is_letter(text[at - 1])) || !word_at(text, at, "CLOSE"))
            continue;
        size_t end = blank_before(at);
        bool percent = end > 0 && text[end - 1] == '%';
        std::string_view unit = word_before(text, end);
        if (percent)
            end = blank_before(end - 1);
        else if ((unit == "PERCENT" || unit == "PCT") && unit.data() + unit.size() == text.data() + end) {
            percent = true;
            end = blank_before(static_cast<size_t>(unit.data() - text.data()));
        }
        size_t start = digits_before(end);
        // Most closes have no figure before them: that is asked before what follows them.
        if (start == end || word_from(text, skip_blanks(text, at + 5)) == "TO" || share_follows(text, at + 5))
            continue;
        std::optional<protocol::ClosePortion> share;
        bool unclear = false;
        if (percent) {
            int value = 0;
            std::from_chars(text.data() + start, text.data() + end, value);
            unclear = value <= 0 || value > 100 || text.substr(start, end - start).find('.') != std::string_view::npos;
            share = value >= 100 ? protocol::ClosePortion::full() : protocol::ClosePortion::fraction(value / 100.0);
        } else {
            // A fraction of one digit over another: "1/2 close", "1 / 3 close".
            size_t slash = blank_before(start);
            size_t over = slash > 0 && text[slash - 1] == '/' ? blank_before(slash - 1) : slash;
            if (over == slash || end - start != 1 || over == 0 || !is_digit(text[over - 1])
                || (over > 1 && (is_digit(text[over - 2]) || text[over - 2] == '.')))
                continue;
            int numerator = text[over - 1] - '0';
            int denominator = text[start] - '0';
            unclear = numerator == 0 || denominator <= numerator;
            share = protocol::ClosePortion::fraction(static_cast<double>(numerator) / std::max(denominator, 1));
            start = over - 1;
        }
        if (start > 0 && (text[start - 1] == '+' || text[start - 1] == '-'))
            continue;
        size_t lead = blank_before(start);
        // The word before, a broker's suffix kept with the name ("GOLD.m 50% close").
        size_t word = lead;
        while (word > 0 && (is_letter(text[word - 1]) || is_digit(text[word - 1])
                   || (word < lead && (text[word - 1] == '.' || text[word - 1] == '_' || text[word - 1] == '-'))))
            --word;
        std::string_view before = text.substr(word, lead - word);
        // After a colon the share may be a label's value ("Risk: 2% close now").
        bool opens_clause = before.empty() && (lead == 0 || text[lead - 1] == '\n' || ends_clause(text, lead - 1));
        // A verb of its own before it takes the same share ("Take 50% close").
        static constexpr std::array<std::string_view, 10> heads_share = { "PARTIAL", "PARTIALLY", "TAKE", "TAKING",
            "SECURE", "SECURING", "BOOK", "BOOKING", "CLOSE", "CLOSING" };
        bool heads = contains(heads_share, before) || (!before.empty() && token_names_instrument(before));
        std::string_view closed = word_from(text, skip_blanks(text, at + 5));
        bool of_all = closed == "ALL" || closed == "EVERYTHING";
        if (unclear || !(opens_clause || heads))
            return ShareBeforeClose { unclear_share, of_all };
        return ShareBeforeClose { *share, of_all };
    }
    return std::nullopt;
}

enum class TradesNamed { none, one_of_several, several };

// Which trades an instruction names: one among several by its order or age ("Close the first
// trade", "Close the older gold one", "Move SL to BE on the second entry", "Close trade #2", "Close
// one of them"), or several by their count ("Close both trades", "close both", "close the two gold
// trades"). The trades an instruction reaches are told apart by instrument only: it would act on
// the newest trade, which may be the one to keep or one of the two to close, or on every trade of
// the instrument.
TradesNamed trades_named(std::string_view text)
{
    // An order in figures reads as its ending after the digit: "2ND" as "ND".
    static constexpr WordList orders { std::array<std::string_view, 17> { "FIRST", "SECOND", "THIRD", "FOURTH", "LAST",
        "OLD", "OLDER", "OLDEST", "EARLIER", "PREVIOUS", "NEWER", "NEWEST", "LATEST", "ST", "ND", "RD", "TH" } };
    static constexpr WordList trades { std::array<std::string_view, 14> { "TRADE", "TRADES", "ENTRY", "ENTRIES",
        "POSITION", "POSITIONS", "ORDER", "ORDERS", "ONE", "ONES", "BUY", "SELL", "LONG", "SHORT" } };
    // What may follow "both" that names trades: "both trades", "both of them", "close both", "close
    // both now". "Both EURUSD and GBPUSD" lists instruments, and "both targets" names no trade.
    static constexpr std::array<std::string_view, 6> after_both = { "OF", "NOW", "ASAP", "PLEASE", "HERE", "AT" };
    static constexpr std::array<std::string_view, 4> counted = { "TRADES", "POSITIONS", "ENTRIES", "ORDERS" };
    auto is_order = [text](std::string_view word) {
        return contains(orders, word) && (word.size() > 2 || (word.data() > text.data() && is_digit(word.data()[-1])));
    };
    auto after = [text](std::string_view word) { return skip_blanks(text, static_cast<size_t>(word.data() - text.data()) + word.size()); };
    // "2" standing alone right before `word`: "the 2 trades", "the 2 gold trades".
    auto two_before = [text](std::string_view word) {
        size_t at = static_cast<size_t>(word.data() - text.data());
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
            --at;
        return at > 0 && text[at - 1] == '2' && (at == 1 || !(is_digit(text[at - 2]) || text[at - 2] == '.' || text[at - 2] == ','));
    };
    std::string_view earlier;
    std::string_view previous;
    bool several = false;
    bool one = any_token(text, [&](std::string_view word) {
        bool trade = contains(trades, word);
        // The order right before the trade or one word before it: "the first trade", "the older gold one".
        bool found = trade && (is_order(previous) || is_order(earlier));
        // "One of them", "one trade".
        found = found || (previous == "ONE" && (word == "OF" || word == "TRADE" || word == "POSITION" || word == "ENTRY"));
        // A trade by its number: "trade #2", "entry 2"; a price has more digits.
        if (!found && trade && (word == "TRADE" || word == "ENTRY" || word == "POSITION" || word == "ORDER")) {
            size_t next = skip_blanks(text, static_cast<size_t>(word.data() - text.data()) + word.size());
            if (next < text.size() && text[next] == '#')
                next = skip_blanks(text, next + 1);
            found = next < text.size() && text[next] >= '1' && text[next] <= '9'
                && (next + 1 == text.size() || !(is_digit(text[next + 1]) || text[next + 1] == '.' || text[next + 1] == ','));
        }
        if (word == "BOTH") {
            std::string_view next = word_from(text, after(word));
            if (names_instrument(next))
                several = several || contains(trades, word_from(text, after(next)));
            else
                several = several || next.empty() || contains(trades, next) || contains(after_both, next);
        }
        // Two trades by their count, with their instrument between or not.
        if (contains(counted, word)) {
            bool named_between = names_instrument(previous);
            several = several || previous == "TWO" || two_before(word)
                || (named_between && (earlier == "TWO" || two_before(previous)));
        }
        earlier = std::exchange(previous, word);
        return found;
    });
    if (one)
        return TradesNamed::one_of_several;
    return several ? TradesNamed::several : TradesNamed::none;
}

// The refusal of a post read as no instruction that still asks for one the agent cannot carry
// out: a close when the price comes back to entry ("Close all at BE", "Close GOLD @ entry"), which
// it cannot wait for, or an instruction for one trade among several whose own reading let it go
// ("Move SL on 2nd trade to BE"). Let go as no instruction, the post left the trader untold.
std::optional<std::string_view> unread_instruction_refusal(std::string_view text)
{
    static constexpr std::array<std::string_view, 5> negations_before = { "DONT", "DON", "NOT", "NEVER", "NO" };
    // Words since the last close, none after another instruction ends it ("close half and move SL on BE").
    int since_close = -1;
    bool negated = false;
    bool instructs = false;
    std::string_view previous;
    bool waits = any_token(text, [&](std::string_view word) {
        std::uint32_t kinds = kinds_of(word);
        if (kinds & closing_word) {
            since_close = 0;
            negated = contains(negations_before, previous);
        } else if ((kinds & instruction_word) && !(kinds & entry_level)) {
            since_close = -1;
        } else if (since_close >= 0) {
            ++since_close;
        }
        instructs = instructs || (kinds & (stop_label | closing_word));
        size_t mark = static_cast<size_t>(word.data() - text.data());
        while (mark > 0 && (text[mark - 1] == ' ' || text[mark - 1] == '\t'))
            --mark;
        bool at_entry = (kinds & entry_level) && since_close >= 0 && since_close <= 4 && !negated
            && (previous == "AT" || previous == "ON" || (mark > 0 && text[mark - 1] == '@'));
        previous = word;
        return at_entry;
    });
    if (waits)
        return close_at_entry;
    if (instructs && trades_named(text) == TradesNamed::one_of_several)
        return one_trade_of_several;
    return std::nullopt;
}

Span sentence_around(std::string_view text, size_t at);

// Whether a close of a share names every trade in the sentence of the share ("Half close all",
// "Close half of all trades", "Close 50% of everything"). "All the rest" and "all in profit" are
// the trade's rest and the trades in profit, told apart elsewhere.
bool share_asked_of_every_trade(std::string_view text)
{
    // Each holds one of these, searched by its first letter: "E" stands in most words, "V" and "C"
    // in few.
    static constexpr std::array<std::string_view, 3> every = { "ALL", "VERY", "CH" };
    if (!holds_any(text, every))
        return false;
    // Whether the sentence up to `sentence_end` names a share: asked once per sentence, however many
    // times it says "all".
    size_t sentence_end = 0;
    bool sentence_shares = false;
    return any_token(text, [&](std::string_view token) {
        bool all = token == "ALL" || token == "EVERYTHING" || token == "EACH" || token == "EVERY";
        if (!all)
            return false;
        size_t end = static_cast<size_t>(token.data() - text.data()) + token.size();
        std::string_view next = word_from(text, skip_blanks(text, end));
        if (next == "THE" || next == "REST" || next == "REMAINING" || next == "IN")
            return false;
        // A share in words may follow the trades named ("Close all half", "Close all gold trades partially").
        for (int skipped = 0; skipped < 2 && (next == "TRADES" || next == "POSITIONS" || names_instrument(next)); ++skipped)
            next = word_from(text, skip_blanks(text, static_cast<size_t>(next.data() - text.data()) + next.size()));
        if (next == "HALF" || next.starts_with("PARTIAL"))
            return true;
        if (end > sentence_end) {
            auto [from, to] = sentence_around(text, end - 1);
            std::string_view sentence = text.substr(from, to - from);
            sentence_end = to;
            sentence_shares = share_before_close(sentence).has_value() || partial_close_pattern().present(sentence)
                || closes_part_of_each(sentence);
        }
        return sentence_shares;
    });
}

// Whether a close takes "the first half" ("Close first half", "TP1 hit, close the 1st half"): half
// of the trade. Read as no share, the close took the whole trade, or after a result none.
bool first_half_closed(std::string_view text)
{
    for (size_t at = text.find("HALF"); at != std::string_view::npos; at = text.find("HALF", at + 4)) {
        std::string_view first = word_before(text, at);
        size_t start = static_cast<size_t>(first.data() - text.data());
        bool ordinal = first == "FIRST" || (first == "ST" && start > 0 && text[start - 1] == '1');
        if (!ordinal || (at + 4 < text.size() && is_letter(text[at + 4])))
            continue;
        std::string_view verb = word_before(text, first == "ST" ? start - 1 : start);
        if (verb == "THE")
            verb = word_before(text, static_cast<size_t>(verb.data() - text.data()));
        if (kinds_of(verb) & closing_word)
            return true;
    }
    return false;
}

// The instructions of a management post, or the reason it is refused as a whole.
std::variant<Management, Rejected> management_intents(TextFacts& post)
{
    using Intent = protocol::ManageIntent;
    Management found;
    auto& intents = found.intents;
    std::string_view text = post.acting();
    Announced announced = announces_close_now(text);
    // The trades a close reaches are not told apart by side, as "Close all sells" is refused.
    if (announced == Announced::one_side)
        return Rejected { std::string(one_side_close) };
    // A share written before the close ("50% close now") is the share closed, as one after it is.
    auto share_first = share_before_close(text);
    bool all_named = close_all_pattern().present(text) || announced == Announced::close_all;
    // A share beside a close of all ("Half close all") is that share of each trade, not all of them.
    found.share_of_all = share_asked_of_every_trade(text);
    bool close_all = all_named && !closes_part_of_each(text) && !(share_first && share_first->of_all) && !found.share_of_all;
    bool partial = !close_all
        && (share_first || found.share_of_all || partial_close_pattern().present(text) || first_half_closed(text));
    // A side on a line left out as conditional still makes profits booked under it the entry's motto:
    // "If you missed it, BUY GOLD ... / Book profits" closes nothing.
    bool full = !close_all && !partial
        && (close_pattern().present(text)
            || (close_opens_line(text) && (text.data() == post.text().data() || close_opens_line(post.text())))
            || announced == Announced::close);
    if (close_all || partial || full) {
        if (auto refusal = unclear_close(text))
            return Rejected { std::string(*refusal) };
    }
    if (const auto* unclear = share_first ? std::get_if<std::string_view>(&share_first->share) : nullptr)
        return Rejected { std::string(*unclear) };
    // Beside a close naming another share after it ("Close half now. 30% close here") the share is unclear.
    if (share_first && partial_close_pattern().present(text)
        && close_portion(text) != std::get<protocol::ClosePortion>(share_first->share))
        return Rejected { std::string(unclear_share) };
    // Profits booked on a share close that share: "Book profits on 1/3" is no close of the whole.
    std::optional<protocol::ClosePortion> booked_share;
    if (share_first)
        booked_share = std::get<protocol::ClosePortion>(share_first->share);
    if (full) {
        if (auto share = share_of_profit_booked(text)) {
            if (auto* unclear = std::get_if<std::string_view>(&*share))
                return Rejected { std::string(*unclear) };
            booked_share = std::get<protocol::ClosePortion>(*share);
            full = false;
            partial = true;
        }
    }
    if (close_all) {
        intents.push_back({ Intent::CloseAll {} });
        return found;
    }
    if (cancel_pattern().present(text))
        intents.push_back({ Intent::CancelPending {} });
    if (partial)
        intents.push_back({ Intent::Close { booked_share.value_or(close_portion(text)) } });
    else if (full)
        intents.push_back({ Intent::Close { protocol::ClosePortion::full() } });

    size_t before_stop = intents.size();
    // Profits announced as taken or asked to be ("Taking profits, SL to BE", "Take profits, SL to
    // BE"), which close only beside a stop move or a rest left running. Under an entry they are its
    // motto, and beside two instruments it is unclear which trade they are taken on.
    bool taken = !close_all && !partial && !full && announces_profit_taken(text) && !names_side(text)
        && !post.names_several_instruments();
    found.break_even = asks_break_even(text);
    bool break_even = found.break_even || says_only_break_even(text)
        || ((partial || full || taken) && joins_break_even(text));
    if (break_even) {
        intents.push_back({ Intent::BreakEven { 0 } });
    } else if (auto m = stop_move(text)) {
        std::string_view digits = *m->group(1);
        if (auto refusal = unclear_price(text, digits))
            return Rejected { std::string(*refusal) };
        if (auto price = positive_number(digits)) {
            intents.push_back({ Intent::SetStop { *price } });
            found.stop = level_phrase(text, *m);
            found.trailing = trails_by_distance(text, *m);
        }
    }
    if ((partial || full) && intents.size() == before_stop && tells_unread_stop_move(text))
        return Rejected { std::string(unclear_stop) };
    // A close after the stop move in a clause of its own ("Move SL to BE and close EURUSD") is read
    // as one before it is ("Close EURUSD and move SL to BE"); under an entry it is left to its own
    // words, as profits taken are.
    std::optional<size_t> close_after
        = !partial && !taken && intents.size() > before_stop ? close_after_instruction(text) : std::nullopt;
    if (close_after && !names_side(text)) {
        // One naming an instrument the move before it does not ("SL to BE and close EURUSD") may
        // close that trade and move another's stop: read as one instruction, the close took only
        // the configured share and the trade stayed open.
        std::string_view closed = word_from(text, skip_blanks(text, *close_after + word_from(text, *close_after).size()));
        auto names_closed = [closed](std::string_view token) {
            return token_names_instrument(token) && !names_other_instrument(token, closed);
        };
        if (token_names_instrument(closed) && !any_token(text.substr(0, *close_after), names_closed))
            return Rejected { std::string(treats_instruments_differently) };
    }
    if (close_after && !full && !names_side(text)) {
        intents.insert(intents.begin() + static_cast<std::ptrdiff_t>(before_stop),
            { Intent::Close { protocol::ClosePortion::full() } });
        full = true;
        ++before_stop;
    }
    // A stop moved beside a close, or a rest left running, keeps the trade open: "Book profits and
    // move SL to BE" and "Close and let the rest run" close the configured share, as "Secure some
    // profits now" does. A post naming two instruments may close one and move the other's stop, but
    // the rest it keeps is kept on any ("Close GBPJPY and USDJPY, let the rest run").
    Rest rest = full ? rest_of_trade(text) : Rest::unsaid;
    if (full && rest != Rest::closed
        && (rest == Rest::kept
            || ((intents.size() > before_stop || books_some_profit(text)) && !post.names_several_instruments())))
        std::get<Intent::Close>(intents[before_stop - 1].value).portion = protocol::ClosePortion::default_share();
    // Taken beside a stop move or with the rest left running, they keep the trade open as well.
    if (taken && (intents.size() > before_stop || rest_of_trade(text) == Rest::kept)) {
        intents.insert(intents.begin() + static_cast<std::ptrdiff_t>(before_stop),
            { Intent::Close { protocol::ClosePortion::default_share() } });
    }

    auto m = set_target_pattern().first(text);
    auto arrowed = target_moved_by_arrow(text);
    if (arrowed && m && m->start < arrowed->phrase.from)
        arrowed.reset();
    if (m && !arrowed) {
        if (auto refusal = unclear_price(text, *m->group(2)))
            return Rejected { std::string(*refusal) };
        std::uint8_t index = m->group(1) ? static_cast<std::uint8_t>((*m->group(1))[0] - '0') : 1;
        if (auto price = positive_number(m->group(2))) {
            intents.push_back({ Intent::SetTarget { index, *price } });
            found.target = level_phrase(text, *m);
        }
    } else if (arrowed || intents.size() > before_stop) {
        // The verb of a stop move may serve the target after it too ("Move SL to 2345 and TP to
        // 2380"): the target left out, half the instruction would be carried out.
        const auto& be = found.break_even;
        size_t from = found.stop ? found.stop->to : 0;
        if (auto target = arrowed ? arrowed : target_after_stop(text, from, found.stop ? from : be ? be->to : 0)) {
            if (auto refusal = unclear_price(text, target->digits))
                return Rejected { std::string(*refusal) };
            if (auto price = positive_number(target->digits)) {
                intents.push_back({ Intent::SetTarget { target->index, *price } });
                found.target = target->phrase;
                // "Set SL 2330 TP to 2360" states both of an entry's levels, as "Set SL 2330 TP 2360" does.
                found.target->states = found.target->states || (found.stop && found.stop->states);
            }
        }
    }
    // A stop move or a share taken for one side ("Move SL to BE on sells", "Secure half on buys") is
    // refused as a close of one side is: the other side's trades would move or close too.
    if (!intents.empty() && names_side_of_trades(text)) {
        bool closes = std::ranges::any_of(intents, [](const Intent& intent) {
            return std::holds_alternative<Intent::Close>(intent.value);
        });
        return Rejected { std::string(closes ? one_side_close : one_side_instruction) };
    }
    return found;
}

std::variant<Management, Rejected> management_intents(std::string_view text)
{
    TextFacts post(text);
    return management_intents(post);
}

constexpr std::string_view close_at_target = "closing when the price reaches a target is not supported yet";
constexpr std::string_view close_later = "a close at a later time is not supported yet; close the trade in the terminal then";
constexpr std::string_view change_later
    = "a change at a later time is not supported yet; make it in the terminal then";
constexpr std::string_view cancel_later
    = "a cancel at a later time is not supported yet; cancel the order in the terminal then";

// The refusal of a post whose only instruction waits for a later time ("Close all EOD", "Close
// half tonight", "Move SL to 2350 tonight"): the agent cannot wait for it, and read as no
// instruction the post left the trader untold while the trade stayed open past that time.
std::optional<std::string_view> later_instruction_refusal(TextFacts& post)
{
    const auto& blanked = post.unconditioned();
    if (!blanked)
        return std::nullopt;
    // What was left out as waiting, alone: a report or a greeting beside it is not read again.
    std::string_view text = post.text();
    std::string held(text.size(), ' ');
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (*blanked)[i] != text[i]) {
            held[i] = text[i];
            any = any || text[i] != '\n';
        }
    }
    if (!any)
        return std::nullopt;
    // A line of only when under it ("Close all / End of day") held it without being held itself.
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (std::string_view(*blanked).substr(start, end - start) == line && names_only_when(line))
            std::copy(line.begin(), line.end(), held.begin() + static_cast<std::ptrdiff_t>(start));
        start = end + 1;
    }
    auto names_later = [](std::string_view token) {
        return (kinds_of(token) & (later_word | weekday | later_time)) || contains(waited_spans, token)
            || contains(news_words, token) || (contains(session_names, token) && token != "US");
    };
    bool later = any_token(held, names_later);
    // A close held for a target ("Close half at TP1", "Close at second TP") cannot be waited for either.
    bool at_target = !later && any_token(held, [](std::string_view token) { return token.starts_with("TP") && token.size() <= 3; });
    if (!later && !at_target)
        return std::nullopt;
    TextFacts held_post(held, TextFacts::Unconditional {});
    auto read = management_intents(held_post);
    // "BE" is read as break-even only where its clause ends ("Move SL to BE tonight"): a stop move is
    // read again without its time. Not a close: "Market close" is none.
    auto stop_named = [](std::string_view token) { return (kinds_of(token) & stop_label) != 0; };
    if (const auto* none = std::get_if<Management>(&read); later && none && none->intents.empty() && any_token(held, stop_named)) {
        std::string untimed = held;
        any_token(held, [&](std::string_view token) {
            if (names_later(token))
                untimed.replace(static_cast<size_t>(token.data() - held.data()), token.size(), token.size(), ' ');
            return false;
        });
        TextFacts untimed_post(untimed, TextFacts::Unconditional {});
        read = management_intents(untimed_post);
    }
    const auto* found = std::get_if<Management>(&read);
    if (!found || found->intents.empty())
        return std::nullopt;
    using Intent = protocol::ManageIntent;
    bool closes = false;
    bool cancels = false;
    for (const auto& intent : found->intents) {
        closes = closes || std::holds_alternative<Intent::Close>(intent.value) || std::holds_alternative<Intent::CloseAll>(intent.value);
        cancels = cancels || std::holds_alternative<Intent::CancelPending>(intent.value);
    }
    if (at_target)
        return closes ? std::optional<std::string_view>(close_at_target) : std::nullopt;
    return closes ? close_later : cancels ? cancel_later : change_later;
}

std::optional<std::string> management_symbol(std::string_view text)
{
    // A word that is never an instrument ("UPDATE", "CANCEL", "PLEASE") would name no trade
    // and hide the symbol after it; so would any other word shaped like a symbol ("ALERTS: close
    // EURUSD"): one that surely names an instrument goes first, also when it is longer than the
    // usual shapes ("BTCUSDT").
    std::optional<std::string> shaped;
    std::optional<std::string> named;
    any_token(text, [&](std::string_view token) {
        // A word of letters only is shaped like an instrument at six or seven letters, or when it
        // is a known one, gold with a broker's letter ("GOLDm") or a coin; most words of a post are
        // let go on that alone.
        bool letters_only = std::all_of(token.begin(), token.end(), is_letter);
        if (letters_only && token.size() != 6 && token.size() != 7 && !contains(known_instruments, token)
            && !(token.size() == 5 && token.starts_with("GOLD")) && !names_coin(token))
            return false;
        // Nor is a word calling the readers ("Good morning family! Book profits"), nor a post's title
        // ("NOTICE: BE", "SUPERB / Close half").
        // Nor is a session the instruction waits for ("When London opens").
        if (contains(non_symbol_words, token) || contains(polite_words, token) || contains(readers_addressed, token)
            || contains(heading_words, token) || contains(session_names, token))
            return false;
        Unseparated symbol(token);
        if (names_instrument(symbol.view())) {
            named = std::string(symbol.view());
            return true;
        }
        if (!shaped && looks_like_instrument(token))
            shaped = std::string(symbol.view());
        return false;
    });
    return named ? named : shaped;
}

// The readings of the parts of a post (its lines, its clauses) by their text, for one parse: a
// post that repeats a part reads it once. A reading depends on nothing but the part's text.
class PartReadings {
public:
    PartReadings() = default;
    PartReadings(const PartReadings&) = delete;
    PartReadings& operator=(const PartReadings&) = delete;

    const std::variant<Management, Rejected>& intents(std::string_view part)
    {
        auto it = m_intents.find(part);
        if (it == m_intents.end())
            it = m_intents.emplace(part, management_intents(part)).first;
        return it->second;
    }

    const std::optional<std::string>& symbol(std::string_view part)
    {
        auto it = m_symbols.find(part);
        if (it == m_symbols.end())
            it = m_symbols.emplace(part, management_symbol(part)).first;
        return it->second;
    }

    // What is asked of a clause by its text alone, each answer found on first asking: a long post
    // repeating its clauses asks it of the same few texts again and again.
    struct Facts {
        // The instrument the part names, as symbol() reads it, once asked.
        const std::optional<std::string>* symbol = nullptr;
        std::optional<bool> instructs;
        std::optional<bool> name_alone;
        std::optional<bool> names_share;
        std::optional<bool> gives_level;
        std::optional<bool> holds_price;
        // Several instruments named, none given a fate of its own.
        std::optional<bool> several_alike;
    };

    Facts& facts(std::string_view part) { return m_facts[part]; }

    template<typename Question>
    static bool known(std::optional<bool>& answer, Question question)
    {
        if (!answer)
            answer = question();
        return *answer;
    }

private:
    // The keys point into texts that outlive the parse's readings.
    std::unordered_map<std::string_view, std::variant<Management, Rejected>> m_intents;
    std::unordered_map<std::string_view, std::optional<std::string>> m_symbols;
    std::unordered_map<std::string_view, Facts> m_facts;
};

// The instrument of a management post. One named where the post acts goes before one named in
// a part it holds for later: "EURUSD: close half at TP1. GOLD: SL to BE now" moves gold's stop.
// Of a post naming several instruments, the one named on the only line that instructs: "GOLD:
// hold / EURUSD: close now" (on two lines) closes EURUSD, not the first instrument named.
std::optional<std::string> instructing_line_symbol(std::string_view text, PartReadings& parts)
{
    std::optional<std::string> found;
    for (size_t from = 0; from < text.size();) {
        size_t to = std::min(text.find('\n', from), text.size());
        std::string_view line = text.substr(from, to - from);
        from = to + 1;
        const auto* instructs = std::get_if<Management>(&parts.intents(line));
        if (!instructs || instructs->intents.empty())
            continue;
        const auto& symbol = parts.symbol(line);
        if (!symbol || !names_instrument(*symbol) || (found && *found != *symbol))
            return std::nullopt;
        found = symbol;
    }
    return found;
}

// The clauses of a post: its lines and the parts set apart by punctuation, "&" or "and".
std::vector<std::string_view> clauses_of(std::string_view text)
{
    std::vector<std::string_view> clauses;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool word_starts = is_letter(text[i]) && (i == 0 || !is_letter(text[i - 1]));
        if (text[i] == '\n' || text[i] == '&' || (ends_clause(text, i) && !(text[i] == '.' && inside_name(text, i)))
            || parts_clauses(text, i) || (word_starts && word_at(text, i, "AND"))) {
            if (i > start)
                clauses.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        clauses.push_back(text.substr(start));
    return clauses;
}

// Whether a post names a share of a trade: a percentage, a fraction, "half", "partial(ly)", "a third".
bool names_share(std::string_view text)
{
    for (size_t at = find_mark(text, "%/"); at != std::string_view::npos; at = find_mark(text, "%/", at + 1)) {
        size_t before = at;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
            --before;
        size_t after = skip_blanks(text, at + 1);
        bool over = text[at] == '%' || (after < text.size() && is_digit(text[after]));
        if (before > 0 && is_digit(text[before - 1]) && over)
            return true;
    }
    return any_token(text, [](std::string_view token) {
        return token == "HALF" || token.starts_with("PARTIAL") || token.starts_with("QUARTER") || token.starts_with("THIRD");
    });
}

// Whether "STAY" at `at` opens a farewell ("Stay safe", "stay tuned"), which keeps no trade
// running.
bool bids_farewell(std::string_view text, size_t at)
{
    if (!word_at(text, at, "STAY"))
        return false;
    std::string_view next = word_from(text, skip_blanks(text, at + 4));
    return next == "SAFE" || next == "TUNED";
}

// Words that give an instrument of a post a fate of its own or keep it out of the instruction:
// "Close GBPJPY and USDJPY still running", "... but not EURUSD", "... let them run".
constexpr WordList other_fate_words { std::array<std::string_view, 17> { "KEEP", "KEEPING", "HOLD", "HOLDING", "LEAVE",
    "LET", "RUN", "RUNNING", "STILL", "STAY", "STAYS", "BUT", "EXCEPT", "NOT", "DON", "DONT", "NO" } };

// Whether a share other than the whole follows a name ending at `end`: "half", "1/2", "partially",
// "50%", "some", "part", "a third", "three quarters", "2 thirds".
bool share_follows(std::string_view text, size_t end)
{
    size_t next = skip_blanks(text, end);
    std::string_view word = word_from(text, next);
    if (word.empty() || !is_digit(word[0])) {
        if (word == "SOME" || word == "PART")
            return true;
        if (word == "A" || word == "ONE" || word == "TWO" || word == "THREE")
            word = word_from(text, skip_blanks(text, next + word.size()));
        return names_share(word);
    }
    size_t number = number_end(text, next);
    size_t mark = skip_blanks(text, number);
    bool slash = mark < text.size() && text[mark] == '/' && skip_blanks(text, mark + 1) < text.size()
        && is_digit(text[skip_blanks(text, mark + 1)]);
    return slash || (percent_at(text, mark) && text.substr(next, number - next) != "100") || names_share(word_from(text, mark));
}

// Whether a share other than the whole follows the instrument `symbol` where the text names it:
// "NIKKEI half", "SPX 1/2", "USTEC partially", "FTSE 50%".
bool share_after_name(std::string_view text, std::string_view symbol)
{
    return any_token(text, [&](std::string_view token) {
        return Unseparated(token).view() == symbol
            && share_follows(text, static_cast<size_t>(token.data() - text.data()) + token.size());
    });
}

// Whether a clause gives a stop or target a new level: the label, then "to" or a number ("TP to
// 1.09", "TP2: 1.0950", "SL 2345"), not reported reached ("TP1 2350 hit").
bool gives_level(std::string_view clause)
{
    bool gives = false;
    any_token(clause, [&](std::string_view token) {
        bool label = token == "SL" || token == "STOP" || token == "TARGET" || token == "TP"
            || (token.size() == 3 && token.starts_with("TP") && is_digit(token[2]));
        if (!label)
            return false;
        size_t end = static_cast<size_t>(token.data() - clause.data()) + token.size();
        size_t next = skip_blanks(clause, end);
        if (next < clause.size() && clause[next] == ':')
            next = skip_blanks(clause, next + 1);
        if (word_at(clause, next, "TO"))
            next = skip_blanks(clause, next + 2);
        gives = next < clause.size() && is_digit(clause[next]) && !reported_hit(clause, number_end(clause, next));
        return gives;
    });
    return gives;
}

// Whether a clause holds a number that may be a price: not a result ("+40 pips", "TP1 1.0900 hit",
// "50%"), a time ("14:30") or a part of a word ("TP1", "US30").
bool holds_price(std::string_view clause)
{
    for (size_t at = 0; at < clause.size();) {
        if (!is_digit(clause[at])) {
            ++at;
            continue;
        }
        size_t end = number_end(clause, at);
        size_t sign = at;
        while (sign > 0 && (clause[sign - 1] == ' ' || clause[sign - 1] == '\t'))
            --sign;
        bool in_word = at > 0 && (is_letter(clause[at - 1]) || is_digit(clause[at - 1]));
        // A plus glued to a name and set apart from the number is a broker's suffix: "GOLD+ 2345".
        bool suffix = sign < at && sign > 1 && is_letter(clause[sign - 2]);
        bool result = (sign > 0 && clause[sign - 1] == '+' && !suffix) || (at > 0 && clause[at - 1] == '-' && (at == 1 || !is_digit(clause[at - 2])))
            || quoted_in_units(clause, clause.substr(at, end - at)) || percent_at(clause, skip_blanks(clause, end))
            || reported_hit(clause, end);
        if (!in_word && !result && !is_clock(clause, at))
            return true;
        at = end;
    }
    return false;
}

// Words that may end the line after a list of instruments the instruction before it acts on
// ("Close GBPJPY and USDJPY now"), a share of each among them ("Close GBPJPY and USDJPY 50%",
// "... half", "... partially", "... 50% each").
constexpr std::array<std::string_view, 16> list_closing_words = { "NOW", "ASAP", "IMMEDIATELY", "TRADE", "TRADES", "POSITION",
    "POSITIONS", "PENDING", "ORDER", "ORDERS", "PAIRS", "TOO", "HALF", "PARTIAL", "PARTIALLY", "EACH" };

// Of a post naming several instruments, the instructions given for `symbol`: those read in a
// clause naming it, or naming none after a clause that did or before any instrument is named.
// "GOLD close now, EURUSD let the rest run" closes gold in full: the rest kept is EURUSD's. A post
// that gives another instrument instructions of its own ("Close EURUSD, GOLD close half", "GOLD
// close now, EURUSD SL to BE") is refused: one reading holds the instructions of one instrument,
// or of a list given the same, and acting on one alone would leave the other's undone. Another
// instrument's instruction is never carried out on this one, nor on a post without an instrument,
// which reaches the channel's newest trade.
std::variant<std::vector<protocol::ManageIntent>, Rejected> instructions_for(std::string_view text, std::string_view acting,
    const std::optional<std::string>& symbol, std::vector<protocol::ManageIntent> intents, PartReadings& parts)
{
    // The clauses for `symbol` that hold a word of an instruction, and those that name another
    // instrument. Only when another instrument's clause holds such a word too is any clause read
    // for its instructions.
    std::vector<std::string_view> ours;
    std::vector<std::string_view> foreign;
    bool others_instruct = false;
    // With a new stop or target, a price in another instrument's clause may be that one's level
    // ("SL to 1.0850 on EURUSD and 2345 on GOLD"); a result there is none ("EURUSD +40 pips").
    bool priced = std::ranges::any_of(intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::SetStop>(intent.value)
            || std::holds_alternative<protocol::ManageIntent::SetTarget>(intent.value);
    });
    bool for_symbol = true;
    // Of each name the clauses give, whether it is an instrument's and whether `symbol`'s: the
    // clauses of a long post name the same few, and only the first few names are kept.
    struct Judged {
        std::string_view name;
        bool instrument = false;
        bool ours = false;
    };
    std::vector<Judged> judged;
    for (std::string_view clause : clauses_of(text)) {
        auto& said = parts.facts(clause);
        if (!said.symbol)
            said.symbol = &parts.symbol(clause);
        if (const auto& named = *said.symbol) {
            auto seen = std::ranges::find(judged, std::string_view(*named), &Judged::name);
            Judged name { *named };
            if (seen == judged.end()) {
                name.instrument = names_instrument(*named);
                name.ours = name.instrument && symbol && same_instrument(*named, *symbol);
                if (judged.size() < 16)
                    judged.push_back(name);
            } else {
                name = *seen;
            }
            if (name.instrument) {
                for_symbol = name.ours;
                if (!for_symbol)
                    foreign.push_back(clause);
            }
        }
        bool instructs = PartReadings::known(said.instructs, [clause] {
            return any_token(clause, [](std::string_view token) {
                return kinds_of(token) & (instruction_word | closing_word);
            });
        });
        if (instructs && for_symbol)
            ours.push_back(clause);
        // A share or a new level of its own that its clause alone does not read as an instruction
        // ("Close GBPJPY 1/3 and USDJPY 1/3", "EURUSD close, GOLD half", "GOLD close now, EURUSD TP
        // to 1.09") is still given to the other instrument now, unless put off for later ("EURUSD:
        // close half at TP1. GOLD: SL to BE now"). `acting` is the text with such parts blanked, by
        // what the clause says or by what another says of it ("take partials on EURUSD, your
        // choice").
        size_t begin = static_cast<size_t>(clause.data() - text.data());
        std::string_view now = acting.substr(begin, clause.size());
        // A clause after "and" starts with the rest of it: read as a word, "ND" would make the
        // close after it a remark ("... and close EURUSD").
        bool after_and = begin > 0 && text[begin - 1] == 'A';
        if (instructs && !for_symbol) {
            others_instruct = true;
            const auto* found = std::get_if<Management>(&parts.intents(after_and ? now.substr(2) : now));
            if (found && !found->intents.empty())
                return Rejected { std::string(treats_instruments_differently) };
        }
        // Without a condition left out the clause is read as it stands.
        auto& now_said = now == clause ? said : parts.facts(now);
        if (!for_symbol
            && (PartReadings::known(now_said.names_share, [now] { return names_share(now); })
                || PartReadings::known(now_said.gives_level, [now] { return gives_level(now); })
                || (priced && PartReadings::known(now_said.holds_price, [now] { return holds_price(now); }))))
            return Rejected { std::string(treats_instruments_differently) };
        // An instrument joined by "and" or "&" to the instrument before it ("Close EURUSD and GOLD
        // now. USDJPY stays") is listed with it, though the post is no plain list: its clause holds
        // no instruction of its own, and dropped as a remark it would keep its trade open. Given a
        // fate of its own ("... and not GOLD", "... and GOLD still running") it is left out as said;
        // with a new price the level is the first's, as for a plain list.
        // After a comma or a slash the clause lists the name only when it holds nothing else
        // ("Close EURUSD, GBPUSD", "Close EURUSD / GBPUSD now"), or the whole said of it ("Close GOLD
        // half, EURUSD full"); "Close GOLD, EURUSD looks weak" is a remark on the other.
        auto name_alone = [](std::string_view part) {
            auto words = tokens_of(part);
            return !words.empty() && std::all_of(words.begin() + 1, words.end(), [](std::string_view word) {
                return contains(list_closing_words, word) || contains(polite_words, word) || word == "FULL"
                    || word == "FULLY";
            });
        };
        auto clause_alone = [&] { return PartReadings::known(said.name_alone, [&] { return name_alone(clause); }); };
        bool after_mark = begin > 0 && (text[begin - 1] == ',' || text[begin - 1] == '/') && clause_alone();
        // So does a sentence or a line of the name alone, or with the whole said of it ("Close GOLD
        // now. EURUSD", "Close GOLD half. EURUSD full"): dropped as a remark, its trade would stay open.
        if (!after_mark && begin > 0 && (text[begin - 1] == '.' || text[begin - 1] == '\n'))
            after_mark = clause_alone();
        if (!for_symbol && !instructs && !priced && begin > 0 && (after_and || after_mark || text[begin - 1] == '&')) {
            // The whole said of the name ("... and all of EURUSD", "... and the rest of EURUSD", "...
            // and full EURUSD") stands before it: the name is joined all the same.
            static constexpr std::array<std::string_view, 9> whole_words = { "ALL", "FULL", "FULLY", "THE", "REST",
                "OF", "REMAINING", "WHOLE", "ENTIRE" };
            size_t name_at = skip_blanks(text, begin + (after_and ? 2 : 0));
            for (int words = 0; words < 4 && contains(whole_words, word_from(text, name_at)); ++words)
                name_at = skip_blanks(text, name_at + word_from(text, name_at).size());
            std::string_view joined = word_from(text, name_at);
            bool label = (joined.starts_with("TP") || joined.starts_with("SL"))
                && std::all_of(joined.begin() + 2, joined.end(), is_digit);
            // The name before "and" is taken with its broker's suffix ("EURUSD.m and GOLD.m").
            size_t first_end = begin - 1;
            while (first_end > 0 && (text[first_end - 1] == ' ' || text[first_end - 1] == '\t'))
                --first_end;
            auto name_start = [text](size_t end) {
                while (end > 0
                    && (is_letter(text[end - 1]) || is_digit(text[end - 1]) || text[end - 1] == '.'
                        || text[end - 1] == '_' || text[end - 1] == '-'))
                    --end;
                return end;
            };
            size_t first = name_start(first_end);
            // A share between the first name and "and" is the first's own ("Close GOLD half and
            // EURUSD"): the name after "and" is still joined to it, its share unsaid.
            size_t share = first_end;
            while (share > 0 && text[share - 1] != '\n' && !is_letter(text[share - 1]) && text[share - 1] != ' ')
                --share;
            share = name_start(share);
            if (share < first_end && names_share(text.substr(share, first_end - share))) {
                first_end = share;
                while (first_end > 0 && (text[first_end - 1] == ' ' || text[first_end - 1] == '\t'))
                    --first_end;
                first = name_start(first_end);
            }
            // So is the whole, or the trades ("Close GOLD full, EURUSD full", "Close all GOLD trades
            // and all EURUSD trades"): read without the second name, its trade would stay open. A
            // time ("Close EURUSD now and GOLD tomorrow") may set the first apart; "now" alone, the
            // second's clause saying nothing else ("Close GOLD now and EURUSD"), does not.
            static constexpr std::array<std::string_view, 9> whole_after = { "FULL", "FULLY", "IN", "COMPLETELY",
                "ENTIRELY", "TRADE", "TRADES", "POSITION", "POSITIONS" };
            for (int words = 0; words < 3 && first < first_end; ++words) {
                std::string_view word = text.substr(first, first_end - first);
                if (names_instrument(Unseparated(word).view())
                    || !(contains(whole_after, word)
                        || (contains(now_words, word) && name_alone(text.substr(name_at, begin + clause.size() - name_at)))))
                    break;
                first_end = first;
                while (first_end > 0 && (text[first_end - 1] == ' ' || text[first_end - 1] == '\t'))
                    --first_end;
                first = name_start(first_end);
            }
            if (!label && names_instrument(joined) && names_instrument(Unseparated(text.substr(first, first_end - first)).view())
                && !any_token(clause, [](std::string_view token) { return contains(other_fate_words, token); }))
                return Rejected { std::string(treats_instruments_differently) };
            // Alone after "and" with an instruction before it and not the first name ("Gold SL to BE
            // and EURUSD too", "Gold close and EURUSD"), it may take the same instruction or none:
            // read for the first alone, its trade was left as it was.
            if (!label && after_and && names_instrument(joined) && name_alone(text.substr(name_at, begin + clause.size() - name_at)))
                return Rejected { std::string(treats_instruments_differently) };
        }
        // Two instruments in one instructing clause that is no list of them ("EURUSD close GOLD
        // half", "EURUSD move SL to BE GOLD move SL to 2345") cannot be told apart: the clause's
        // instruction would reach the first named alone. One the clause gives a fate of its own
        // ("Close EURUSD but not GOLD") is read as it was.
        if (instructs && PartReadings::known(now_said.several_alike, [now] {
                return names_several_instruments(now)
                    && !any_token(now, [](std::string_view token) { return contains(other_fate_words, token); });
            }))
            return Rejected { std::string(treats_instruments_differently) };
    }
    // Read without the clauses of other instruments, which tell nothing of this one's share, and
    // without what the post holds back: a word that leaves a clause to the reader ("Close GOLD now,
    // take partials on EURUSD, your choice") would otherwise take the clause before it for its own.
    if (!foreign.empty()) {
        std::string own(acting);
        // With the "A" of an "and" before it: left, "GOLD SL to BE A" would read as no move.
        for (std::string_view clause : foreign) {
            size_t begin = static_cast<size_t>(clause.data() - text.data());
            size_t from = begin > 0 && text[begin - 1] == 'A' ? begin - 1 : begin;
            own.replace(from, begin - from + clause.size(), begin - from + clause.size(), ' ');
        }
        auto reading = management_intents(own);
        if (auto* refused = std::get_if<Rejected>(&reading))
            return std::move(*refused);
        intents = std::move(std::get<Management>(reading).intents);
    }
    if (!others_instruct)
        return intents;
    std::bitset<std::variant_size_v<decltype(protocol::ManageIntent::value)>> given;
    for (std::string_view clause : ours) {
        if (const auto* found = std::get_if<Management>(&parts.intents(clause))) {
            for (const auto& intent : found->intents)
                given.set(intent.value.index());
        }
    }
    std::erase_if(intents, [&given](const protocol::ManageIntent& intent) {
        return !given.test(intent.value.index());
    });
    return intents;
}

std::optional<std::string> acting_symbol(TextFacts& post, PartReadings& parts)
{
    const auto& acting = post.unconditioned();
    std::string_view text = post.acting();
    if (text.find('\n') != std::string_view::npos
        && (acting ? names_several_instruments(text) : post.names_several_instruments())) {
        if (auto symbol = instructing_line_symbol(text, parts))
            return symbol;
    }
    if (acting) {
        if (auto symbol = management_symbol(*acting); symbol && names_instrument(*symbol))
            return symbol;
    }
    return management_symbol(post.text());
}

// Whether two different instruments stand on either side of an "or" ("EURUSD or GOLD").
bool offers_choice_of_instruments(std::string_view text)
{
    if (text.find("OR") == std::string_view::npos)
        return false;
    std::string_view before;
    std::string_view previous;
    return any_token(text, [&](std::string_view token) {
        bool offers = previous == "OR" && names_instrument(Unseparated(before).view())
            && names_instrument(Unseparated(token).view())
            && !same_instrument(Unseparated(before).view(), Unseparated(token).view());
        before = std::exchange(previous, token);
        return offers;
    });
}

// Words after which an instrument is kept out of the instruction ("Close all trades but GOLD",
// "Close all, not GOLD", "Close all trades without GOLD") or kept as it is ("keep GOLD running",
// "leave GOLD open", "let GOLD run"), and words before which one is kept ("GOLD stays", "GOLD still
// running"). "Except", "excluding", "besides", "apart from", "aside from" and "other than" leave
// something out whatever follows them, as "all but" does before "one" or "the first". "Holding" is
// no such word: "Anyone holding GOLD should close" says who is to close.
constexpr std::array<std::string_view, 11> leaving_words = { "BUT", "NOT", "WITHOUT", "SAVE", "APART", "KEEP",
    "KEEPING", "LEAVE", "LEAVING", "HOLD", "LET" };
constexpr std::array<std::string_view, 8> staying_words = { "STAYS", "STAY", "REMAINS", "REMAIN", "STILL", "RUNS",
    "RUNNING", "KEEPS" };
constexpr std::array<std::string_view, 6> leaving_fillers = { "THE", "MY", "OUR", "YOUR", "ON", "FOR" };

// What a post leaves out of its instruction: whether it says "except" or the like, and the
// instruments it keeps out or as they are, lists of them included ("except GOLD and US30").
struct LeftOut {
    bool excepts = false;
    // Whether "but" or "not" kept one out ("Close all but GOLD"), rather than a word that keeps it
    // as it is ("let GOLD run").
    bool excludes = false;
    std::vector<std::string> instruments;
};

LeftOut left_out(std::string_view text)
{
    LeftOut found;
    // Every word that leaves out what follows it or keeps what precedes it as it is holds one of
    // these; in a post without any of them no word is read.
    static constexpr std::array<std::string_view, 6> excepting = { "EXCEPT", "EXCLUD", "BESIDES", "FROM", "THAN", "BUT" };
    static const Keywords marks { excepting, leaving_words, staying_words };
    if (marks.next(text, 0) == std::string_view::npos)
        return found;
    std::string_view previous;
    // Where the last instrument left out ends: one listed right after it is left out too.
    size_t left_end = std::string_view::npos;
    // Where the last word that leaves out what follows ends, until another word is read. It reaches
    // only into its own clause ("GOLD: hold" over "EURUSD: close now" keeps gold).
    size_t leaving_end = std::string_view::npos;
    std::string_view leaving_word;
    // The last word asked of whether it names an instrument, with the answer: a long post asks it
    // of the same word again and again ("let the rest run, let the rest run").
    std::string_view asked;
    bool asked_names = false;
    any_token(text, [&](std::string_view token) {
        size_t at = static_cast<size_t>(token.data() - text.data());
        // "All but one", "all trades but the first": all of them are not meant, whatever is kept.
        auto all_but = [&] {
            if (previous != "ALL" && previous != "EVERYTHING" && previous != "TRADES" && previous != "POSITIONS")
                return false;
            size_t next = skip_blanks(text, at + token.size());
            std::string_view kept = word_from(text, next);
            return (next < text.size() && is_digit(text[next])) || kept == "ONE" || kept == "TWO" || kept == "THREE"
                || kept == "THE" || kept == "FIRST" || kept == "LAST";
        };
        // Asked of every token: the first letter lets nearly every one go.
        bool may_except = token[0] == 'E' || token[0] == 'B' || token[0] == 'F' || token[0] == 'T';
        if (may_except
            && (token == "EXCEPT" || token == "EXCLUDING" || token == "BESIDES" || (token == "FROM" && previous == "APART")
                || (token == "FROM" && previous == "ASIDE") || (token == "THAN" && previous == "OTHER")
                || (token == "BUT" && all_but()))) {
            found.excepts = true;
            return true;
        }
        // Whether the token is an instrument is asked only after a word that may leave it out.
        bool listed = left_end != std::string_view::npos && lists_apart(text.substr(left_end, at - left_end));
        bool leaving = leaving_end != std::string_view::npos
            && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(leaving_end), token.begin(), [](char c) {
                   return is_letter(c) || c == ' ' || c == '\t';
               });
        size_t after_at = skip_blanks(text, at + token.size());
        std::string_view after = word_from(text, after_at);
        // "Close all, GOLD excluded" keeps gold out as "except GOLD" does.
        bool excluded = after == "EXCLUDED";
        if (listed || leaving || excluded || (contains(staying_words, after) && !bids_farewell(text, after_at))) {
            if (token != asked) {
                asked_names = !contains(non_symbol_words, token) && names_instrument(Unseparated(token).view());
                asked = token;
            }
            if (asked_names) {
                found.instruments.emplace_back(Unseparated(token).view());
                bool by_word = leaving
                    && (leaving_word == "BUT" || leaving_word == "NOT" || leaving_word == "WITHOUT"
                        || leaving_word == "SAVE" || leaving_word == "APART");
                found.excludes = found.excludes || excluded || by_word;
                left_end = at + token.size();
            }
        }
        // "Leave the GOLD trade", "except for GOLD": a filler keeps the word before it.
        if (!contains(leaving_fillers, token)) {
            leaving_end = contains(leaving_words, token) ? at + token.size() : std::string_view::npos;
            if (leaving_end != std::string_view::npos)
                leaving_word = token;
            previous = token;
        }
        return false;
    });
    return found;
}

// Whether an instrument kept as it is ("Let GOLD run", "GOLD still running") is the one the post's
// instructions are for: they leave it open ("Let GOLD run, move SL to BE"), the post names no other
// instrument, and no instruction is for all or the other trades ("Let GOLD run, move all stops to
// BE" keeps gold out of them).
bool keeps_running(std::string_view text, const LeftOut& kept, const std::optional<std::string>& symbol,
    const std::vector<protocol::ManageIntent>& intents)
{
    using Intent = protocol::ManageIntent;
    if (kept.excludes || !symbol || names_several_instruments(text))
        return false;
    bool ends_trade = std::ranges::any_of(intents, [](const Intent& intent) {
        return std::holds_alternative<Intent::Close>(intent.value)
            || std::holds_alternative<Intent::CloseAll>(intent.value)
            || std::holds_alternative<Intent::CancelPending>(intent.value);
    });
    return !ends_trade && !any_token(text, [](std::string_view token) {
        return token == "ALL" || token == "EVERYTHING" || token == "EVERY" || token == "OTHER" || token == "OTHERS";
    });
}

constexpr std::string_view leaves_out_instrument = "instructions that leave out an instrument are not supported yet";
constexpr std::string_view unknown_instrument = "instrument name not recognised";
constexpr std::string_view missing_symbol = "missing or invalid symbol next to trade side";

// Whether a token is an instrument's name with more after it than a broker's suffix read as part
// of the name ("GOLD.pro", "EURUSDmicro"): it names an instrument, though not one that can be
// told.
bool names_unread_instrument(std::string_view token)
{
    // Asked of every word of a post that names no instrument: most are let go by their length and
    // their letters alone.
    auto pair_first = [](std::string_view symbol) {
        return symbol.size() > 7 && std::all_of(symbol.begin(), symbol.begin() + 6, is_letter) && names_instrument(symbol.substr(0, 6));
    };
    auto separator = std::find_if(token.begin(), token.end(), [](char c) { return c == '.' || c == '_' || c == '-'; });
    if (separator == token.end())
        return pair_first(token) && !names_instrument(token) && !contains(non_symbol_words, token);
    if (shorthand_before_suffix(token))
        return false;
    auto symbol = strip_symbol_separators(token);
    size_t stem = static_cast<size_t>(separator - token.begin());
    // A pair's shorthand with a longer suffix ("GU.pro") is no name read either.
    return ((stem >= 2 && names_instrument(token.substr(0, stem))) || pair_first(symbol)) && !names_instrument(symbol);
}

// Words of chat that stand where an instrument may, written in capitals: "CLOSE IT NOW", "Close
// GOLD, GL", "ALERT: SL to BE", "SL to BE on NFP", and after a share, what it is of or the words
// for the rest ("CLOSE 50 PERCENT EURUSD", "TAKE HALF GAINS", "CLOSE HALF LEAVE THE REST").
constexpr WordList chat_in_capitals { std::array<std::string_view, 187> {
    "IT", "ITS", "THIS", "THAT", "THESE", "THOSE", "THEM", "HERE", "THERE", "EVERYTHING", "EVERYONE", "ASAP",
    "GUYS", "TEAM", "FAM", "FOLKS", "TRADERS", "EARLY", "SOON", "TODAY", "FAST", "QUICK", "QUICKLY", "MANUALLY",
    "BOTH", "SOME", "REST", "OUT", "UP", "AT", "ON", "IN", "BY", "TO", "OF", "OR", "IF", "AS", "NO", "NOT", "WITH",
    "NEAR", "ABOVE", "BELOW", "UNDER", "OVER", "WHEN", "ONE", "TWO", "MY", "OUR", "YOUR", "HIT", "BE", "NFP",
    "CPI", "PPI", "FOMC", "FED", "GDP", "USD", "NEWS", "FULL", "FULLY", "AGAIN", "SELLS", "BUYS", "LONGS", "SHORTS",
    "RUNNERS", "REMAINING", "POSITIONS", "PROFITS", "GL", "GG", "TY", "THX", "LOL", "IMO", "FYI", "BTW", "NFA",
    "DYOR", "NICE", "GREAT", "BOOM", "NOTE", "ALERT", "ALERTS", "VIP", "INFO", "IMPORTANT", "REMINDER", "WARNING",
    "ATTENTION", "EDIT", "PS", "SO", "WE", "JUST", "LETS", "LET", "ALSO", "THEN", "NEXT", "BUT", "PLUS", "WHILE",
    "AFTER", "UNTIL", "ONCE", "TOO", "IM", "YOU", "THEY", "US", "GO", "GET", "DO", "DONT", "CAN", "WILL", "MAY",
    "MUST", "NEED", "TIME", "STILL", "ALREADY", "HI", "HEY", "HELLO", "FINALLY", "WOW", "HAPPY", "DONE", "ADMIN",
    "ACTION", "STATUS", "RESULT", "RESULTS", "MEMBERS", "PLAN", "ADVICE", "TIP", "TIPS", "URGENT", "BREAKING",
    "LIVE", "FRIENDS", "EACH", "ANY", "EVERY", "OTHER", "OTHERS", "MINE", "YOURS", "SET", "NEW", "OLD", "YET",
    "MORE", "MOST", "LATER", "PART", "THREE", "FOUR", "QUARTER", "QUARTERS", "THIRD", "THIRDS", "FIRST", "SECOND",
    "LAST", "FINAL", "OPTIONAL", "OPTIONALLY", "PERCENT", "PCT", "SIZE", "VOLUME", "GAINS", "MONEY", "RIGHT", "LOCK",
    "LEAVE", "KEEP", "HOLD",
} };

// Words of chat in capitals that are tickers too ("NICE"): where an instrument stands, right after a
// close or its share ("Close NICE", "Close half NICE") in a post naming no instrument it knows, they
// may name the trade as well as cheer it, and the newest trade of any instrument must not take it.
constexpr std::array<std::string_view, 1> chat_or_ticker = { "NICE" };

// Whether words of a post, as read, were written in capitals in the post as it arrived: "TSLA" is a
// ticker, "Tsla" and "this" are words. An ASCII post read without pairs joined keeps every word
// where it was and is asked there; any other is asked by its words in capitals, gathered in one
// walk when first asked, as a post may hold thousands of words.
class WordsInCapitals {
public:
    WordsInCapitals(std::string_view read, std::string_view original) : m_read(read), m_original(original) { }

    bool holds(std::string_view word, size_t at)
    {
        if (!m_aligned)
            m_aligned = m_read.size() == m_original.size() && is_ascii(m_original);
        if (*m_aligned)
            return std::none_of(m_original.begin() + static_cast<std::ptrdiff_t>(at),
                m_original.begin() + static_cast<std::ptrdiff_t>(at + word.size()),
                [](char c) { return c >= 'a' && c <= 'z'; });
        if (!m_words) {
            m_words.emplace();
            auto in_word = [](char c) { return is_letter(c) || is_digit(c); };
            for (size_t from = 0; from < m_original.size();) {
                if (!in_word(m_original[from])) {
                    ++from;
                    continue;
                }
                size_t end = from;
                bool lower = false;
                for (; end < m_original.size() && in_word(m_original[end]); ++end)
                    lower = lower || (m_original[end] >= 'a' && m_original[end] <= 'z');
                if (!lower)
                    m_words->insert(m_original.substr(from, end - from));
                from = end;
            }
        }
        return m_words->contains(word);
    }

private:
    std::string_view m_read;
    std::string_view m_original;
    std::optional<bool> m_aligned;
    std::optional<std::unordered_set<std::string_view>> m_words;
};

// What was found of the words of one post, each asked once: most posts ask of a few words, which
// are kept without an allocation; a long one may ask of hundreds.
class WordVerdicts {
public:
    template<typename Judge>
    bool of(std::string_view word, Judge judge)
    {
        for (size_t i = 0; i < m_count; ++i) {
            if (m_first[i].first == word)
                return m_first[i].second;
        }
        if (m_count < m_first.size()) {
            bool verdict = judge(word);
            m_first[m_count++] = { word, verdict };
            return verdict;
        }
        auto [it, added] = m_more.try_emplace(word, false);
        if (added)
            it->second = judge(word);
        return it->second;
    }

private:
    std::array<std::pair<std::string_view, bool>, 8> m_first {};
    size_t m_count = 0;
    std::unordered_map<std::string_view, bool> m_more;
};

// Whether a token is shaped like a ticker the post does not otherwise read: "TSLA", "SOLUSDT",
// "AAPL.m", "NVIDIA". Known instruments and the words of chat are not.
bool unknown_ticker(std::string_view token)
{
    size_t stem = std::min(token.find_first_of("._-"), token.size());
    std::string_view letters = token.substr(0, stem);
    if (letters.size() < 2 || letters.size() > 8 || std::count_if(letters.begin(), letters.end(), is_letter) < 2)
        return false;
    // A numbered target or stop ("TP6", "SL2") is a level's label.
    if ((letters.starts_with("TP") || letters.starts_with("SL")) && letters.size() > 2 && is_digit(letters[2]))
        return false;
    Unseparated symbol(token);
    if (names_instrument(letters) || names_instrument(symbol.view()))
        return false;
    for (std::string_view word : { token, letters }) {
        if (contains(non_symbol_words, word) || contains(chat_in_capitals, word) || contains(polite_words, word)
            || contains(assent_words, word))
            return false;
    }
    return true;
}

// Whether a management post names, where an instrument stands, a ticker it cannot tell: after a
// close ("Close TSLA", "Close half SOL"), opening an instruction ("TSLA SL to BE", "TSLA: close
// half"), ending one after "on" ("Move SL to BE on TSLA") or beside a known instrument in a list
// ("Close GOLD and TSLA"). Read as naming no instrument, the instruction would reach the channel's
// newest trade of any instrument.
bool names_unknown_ticker(std::string_view text, std::string_view original)
{
    static constexpr std::array<std::string_view, 9> opening = { "SL", "TP", "STOP", "MOVE", "CLOSE", "EXIT", "SET",
        "BE", "BREAKEVEN" };
    // Words that only address the readers may follow: "MOVE SL TO BE ON TSLA GUYS". A point
    // read as part of the name ends its sentence: "MOVE SL TO BE ON TSLA. BOOKED".
    auto ends_here = [&text](size_t at) {
        if (at > 0 && text[at - 1] == '.')
            return true;
        at = skip_blanks(text, at);
        for (std::string_view word = word_from(text, at);
             contains(readers_addressed, word) || contains(polite_words, word); word = word_from(text, at))
            at = skip_blanks(text, at + word.size());
        return at == text.size() || text[at] == '\n' || ends_clause(text, at) || word_at(text, at, "NOW");
    };
    // A name in a list is followed by the list's next mark, its end or its heading's colon: "Close
    // GOLD, TSLA looks weak" lists nothing.
    auto ends_listed = [&](size_t at) {
        size_t next = skip_blanks(text, at);
        return ends_here(at) || (next < text.size() && (text[next] == '&' || text[next] == ':'))
            || word_at(text, next, "AND");
    };
    WordsInCapitals capitals(text, original);
    // A long post repeats its words: each is judged once (its case where it stands), and so is
    // whether it names an instrument.
    WordVerdicts tickers;
    auto unknown = [&](std::string_view token) {
        size_t at = static_cast<size_t>(token.data() - text.data());
        return tickers.of(token, unknown_ticker)
            && capitals.holds(token.substr(0, std::min(token.find_first_of("._-"), token.size())), at);
    };
    WordVerdicts instruments;
    auto named = [&](std::string_view token) {
        return instruments.of(token, [](std::string_view word) { return names_instrument(Unseparated(word).view()); });
    };
    // Whether a known instrument is listed right after the name: "MOVE SL TO BE ON TSLA AND GOLD",
    // "TSLA & GOLD: SL TO BE". Acting on the known one alone would leave the other as it is. A comma
    // lists only where asked: after a heading's word it parts the heading ("PERFECT, GOLD SL TO BE").
    auto lists_named = [&](size_t at, bool comma) {
        size_t next = skip_blanks(text, at);
        if (next < text.size() && (text[next] == '&' || text[next] == '+' || (comma && text[next] == ',')))
            next = skip_blanks(text, next + 1);
        else if (word_at(text, next, "AND"))
            next = skip_blanks(text, next + 3);
        else
            return false;
        if (next < text.size() && (text[next] == '#' || text[next] == '$'))
            ++next;
        std::string_view word = word_from(text, next);
        return !word.empty() && named(word);
    };
    // What a word says of the word after it, told once per word.
    enum class Before { other, close, take, share, on, conjunction };
    auto kind_of = [](std::string_view word) {
        // By the first letter first: asked of every word.
        switch (word[0]) {
        case 'C':
            return word == "CLOSE" ? Before::close : Before::other;
        case 'E':
            return word == "EXIT" ? Before::close : Before::other;
        case 'H':
            return word == "HALF" ? Before::share : Before::other;
        case 'P':
            return word.starts_with("PARTIAL") ? Before::share : Before::other;
        case 'T':
            return word == "TAKE" ? Before::take : Before::other;
        case 'O':
            return word == "ON" ? Before::on : Before::other;
        case 'A':
            return word == "AND" ? Before::conjunction : Before::other;
        default:
            return Before::other;
        }
    };
    // A share written in figures between a close and the token ("CLOSE 1/2 TSLA", "Close 50%
    // TSLA", "Close 50% @ TSLA"): blanks, digits with one slash or point, perhaps a percent sign,
    // blanks, perhaps an "@", a dash or a colon and blanks.
    auto share_in_figures = [](std::string_view gap) {
        size_t at = 0;
        auto blanks = [&] {
            size_t from = at;
            while (at < gap.size() && (gap[at] == ' ' || gap[at] == '\t'))
                ++at;
            return at > from;
        };
        auto digits = [&] {
            size_t from = at;
            while (at < gap.size() && is_digit(gap[at]))
                ++at;
            return at > from;
        };
        if (!blanks() || !digits())
            return false;
        if (at < gap.size() && (gap[at] == '/' || gap[at] == '.')) {
            ++at;
            if (!digits())
                return false;
        }
        blanks();
        if (at < gap.size() && gap[at] == '%') {
            ++at;
            blanks();
        }
        if (at < gap.size() && (gap[at] == '@' || gap[at] == '-' || gap[at] == ':')) {
            ++at;
            blanks();
        }
        return at == gap.size() && (gap[at - 1] == ' ' || gap[at - 1] == '\t');
    };
    Before previous_kind = Before::other;
    Before earlier_kind = Before::other;
    // Whether the token before was "of" after a close's share ("Close half of", "Close 50% of") or
    // "off" after a share taken ("Take 50% off"): the next token stands where an instrument does.
    bool previous_shares = false;
    std::string_view earlier;
    std::string_view previous;
    size_t previous_end = 0;
    // A word heading a clause that names a known instrument itself is no ticker but a heading:
    // "CAUTION: CLOSE GOLD NOW". Asked only of a word that would be refused.
    auto heads_named = [&](size_t from) {
        for (size_t at = from; at < text.size() && text[at] != '\n' && !ends_clause(text, at);) {
            std::string_view word = word_from(text, at);
            if (word.empty()) {
                ++at;
                continue;
            }
            if (named(word))
                return true;
            at += word.size();
        }
        return false;
    };
    // A token that opens its clause, to be judged by the word after it.
    std::string_view opener;
    // Whether the token before opened its clause: a colon after it ends a heading ("ALERT: TSLA SL
    // to BE"), and the next token opens the instruction.
    bool heading = false;
    return any_token(text, [&](std::string_view token) {
        size_t start = static_cast<size_t>(token.data() - text.data());
        size_t end = start + token.size();
        std::string_view gap(text.data() + previous_end, start - previous_end);
        // A hashtag's or cashtag's mark right before a word leaves it where it stands: "CLOSE #TSLA".
        // A point the word before ends on, read as part of it, ends its sentence: "GOOD MORNING.
        // TSLA SL TO BE", "TP1 HIT. TSLA: CLOSE HALF".
        bool point_ended = !previous.empty() && previous.back() == '.';
        bool joined = !previous.empty() && !point_ended;
        for (size_t at = previous_end; joined && at < start; ++at)
            joined = text[at] == ' ' || text[at] == '\t' || ((text[at] == '#' || text[at] == '$') && at + 1 == start);
        // Whether the token stands where an instrument does; most tokens stand after another word
        // and are let go by that word alone.
        bool placed = false;
        bool shares = false;
        // A share taken stands before the instrument ("Take half TSLA") or before "off" and then
        // the instrument ("Take half off TSLA").
        bool taken = false;
        if (joined) {
            shares = previous_kind == Before::share && earlier_kind == Before::close;
            taken = previous_kind == Before::share && earlier_kind == Before::take;
            if (previous_kind == Before::close || shares || (taken && token != "OFF") || previous_shares)
                placed = true;
            else if (previous_kind == Before::on)
                placed = ends_here(end) || lists_named(end, true);
            else if (previous_kind == Before::conjunction)
                placed = named(earlier) && ends_listed(end);
        } else if (previous_kind == Before::close && share_in_figures(gap)) {
            placed = shares = true;
        } else if (previous_kind == Before::take && share_in_figures(gap)) {
            taken = true;
            placed = token != "OFF";
        } else if (!previous.empty() && gap.find_first_of(",&") != std::string_view::npos
            && gap.find('\n') == std::string_view::npos) {
            placed = named(previous) && ends_listed(end);
        }
        bool opened = !opener.empty() && joined && contains(opening, token);
        bool found = (opened && unknown(opener) && !heads_named(start)) || (placed && unknown(token))
            || (placed && joined && contains(chat_or_ticker, token) && capitals.holds(token, start)
                && !any_token(text, named));
        // The quote of a pair written with a slash ("SOL/USDT SL to BE") leaves its base the opener.
        if (!opener.empty() && !(gap.size() == 1 && gap[0] == '/'))
            opener = {};
        // A token opens its clause as the post's first, or after a line feed or a mark that ends one,
        // or a heading's colon.
        bool opens = previous.empty() || point_ended;
        for (size_t at = previous_end; !opens && !joined && at < start; ++at)
            opens = text[at] == '\n' || ends_clause(text, at) || (heading && text[at] == ':');
        if (opens) {
            size_t next = skip_blanks(text, end);
            // A post's title is no ticker where a sentence opens with it either: "GOOD MORNING.
            // PERFECT: MOVE SL TO BE".
            if (next < text.size() && text[next] == ':' && unknown(token) && !heads_named(next + 1)
                && !contains(heading_words, token))
                found = true;
            if (unknown(token) && lists_named(end, false))
                found = true;
            opener = token;
        }
        heading = opens;
        previous_shares = (shares && token == "OF") || (taken && token == "OFF");
        earlier = std::exchange(previous, token);
        earlier_kind = std::exchange(previous_kind, kind_of(token));
        previous_end = end;
        return found;
    });
}

// Words no instrument is named like, told by their form: a side word made another word ("BUYERS",
// "SELLING", "LONGER") and a negative contraction, written without its apostrophe or cut at it
// ("HAVENT", "HAVEN'T" read as "HAVEN").
bool formed_as_chat_word(std::string_view word)
{
    static constexpr std::array<std::string_view, 5> endings = { "S", "ER", "ERS", "ING", "INGS" };
    static constexpr std::array<std::string_view, 18> auxiliaries = { "DO", "DOES", "DID", "IS", "WAS", "ARE", "WERE",
        "HAVE", "HAS", "HAD", "CA", "WO", "AI", "COULD", "WOULD", "SHOULD", "MUST", "NEED" };
    for (const auto& [side, _] : side_words) {
        if (word.size() > side.size() && word.starts_with(side) && contains(endings, word.substr(side.size())))
            return true;
    }
    size_t negation = word.ends_with("NT") ? 2 : word.ends_with('N') ? 1 : 0;
    return negation > 0 && contains(auxiliaries, word.substr(0, word.size() - negation));
}

// Whether the word at `at` is offered after "or" in place of a price ("BUY 2340 OR HIGHER", "SELL @
// 2340 OR LOWER"): the price's alternative, where no instrument stands, in capitals as in lower case.
bool alternative_to_price(std::string_view text, size_t at)
{
    std::string_view alternative = word_before(text, at);
    if (alternative != "OR")
        return false;
    size_t before = static_cast<size_t>(alternative.data() - text.data());
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
        --before;
    return before > 0 && is_digit(text[before - 1]);
}

// Whether `symbol`, as a post was read to name it, is a word of the post rather than a ticker: a
// name the parser does not know is a ticker only where the post writes it in capitals ("TSLA",
// "AAPL.m"), as a word in lower case is chat ("BUY 2340 or higher", "Buyers in control", "Havent
// closed yet"), and never in the form of a word of chat. Read as the symbol, it would open or act
// on a trade of an instrument named "HIGHER".
bool symbol_is_chat_word(std::string_view symbol, std::string_view read, std::string_view original)
{
    if (names_instrument(symbol))
        return false;
    if (formed_as_chat_word(symbol))
        return true;
    WordsInCapitals capitals(read, original);
    return !any_token(read, [&](std::string_view token) {
        size_t at = static_cast<size_t>(token.data() - read.data());
        return Unseparated(token).view() == symbol && !alternative_to_price(read, at)
            && capitals.holds(token.substr(0, std::min(token.find_first_of("._-"), token.size())), at);
    });
}

// Whether the instructions close a trade in full.
bool closes_in_full(const std::vector<protocol::ManageIntent>& intents)
{
    return std::ranges::any_of(intents, [](const protocol::ManageIntent& intent) {
        const auto* close = std::get_if<protocol::ManageIntent::Close>(&intent.value);
        return close && std::holds_alternative<protocol::ClosePortion::Full>(close->portion.value);
    });
}

// A longer run of names reads as a watch list rather than one instruction for each of them.
constexpr size_t max_listed_instruments = 12;

// A management post whose instructions apply alike to each instrument it lists.
struct Listed {
    std::vector<std::string> further;
    // The instructions as the post gives them to each of them.
    std::vector<protocol::ManageIntent> intents;
};

// Whether the instructions of a management post apply alike to each of the instruments it lists:
// the post names no instrument outside one list ("GBPJPY, USDJPY: SL to BE", "Close GBPJPY &
// USDJPY now"), the list opens its line or ends it, nothing gives one of them a fate of its own,
// and the post read for any one of them alone gives the same instructions. Those are the
// instructions then: a post that names several instruments may otherwise close one and move
// another's stop. A price names a level of one instrument and a line put off for later may be
// about any of them: both act on the first name only, as does anything less plain.
std::optional<Listed> listed_symbols(TextFacts& post, std::string_view first, const std::vector<protocol::ManageIntent>& intents)
{
    std::string_view text = post.text();
    using Intent = protocol::ManageIntent;
    auto priced = [](const std::vector<Intent>& list) {
        return std::ranges::any_of(list, [](const Intent& intent) {
            return std::holds_alternative<Intent::SetStop>(intent.value) || std::holds_alternative<Intent::SetTarget>(intent.value);
        });
    };
    if (priced(intents))
        return std::nullopt;
    // A new trade opened in a clause of its own after the instruction is no part of it ("Close
    // EURUSD and GBPUSD, buy USDJPY now"): the instruction is what is acted on.
    // Where the next comma, semicolon and line feed stand, each found by the library's byte search and
    // looked for again only once passed: a long post holds thousands of other bytes.
    static constexpr std::string_view parting = ",;\n";
    std::array<std::optional<size_t>, parting.size()> parted;
    auto next_parting = [&](size_t from) {
        size_t nearest = std::string_view::npos;
        for (size_t k = 0; k < parting.size(); ++k) {
            if (!parted[k] || *parted[k] < from) {
                const void* found = from < text.size() ? std::memchr(text.data() + from, parting[k], text.size() - from) : nullptr;
                parted[k] = found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
            }
            nearest = std::min(nearest, *parted[k]);
        }
        return nearest;
    };
    for (size_t at = next_parting(0); at != std::string_view::npos; at = next_parting(at + 1)) {
        size_t side = at + 1;
        while (side < text.size() && (text[side] == ' ' || text[side] == '\t' || text[side] == '\n'))
            ++side;
        std::string_view word = word_from(text, side);
        if (side_from_word(word) && names_instrument(word_from(text, skip_blanks(text, side + word.size())))) {
            text = text.substr(0, at);
            break;
        }
        // A line feed among the blanks passed over leads to the same word: the search goes on after them.
        at = side - 1;
    }
    // A level's label is shaped like a name with digits ("TP100", "SL20") but names no instrument.
    auto labels_level = [](std::string_view token) {
        return (token.starts_with("TP") || token.starts_with("SL")) && token.size() > 2
            && std::all_of(token.begin() + 2, token.end(), is_digit);
    };
    auto offset = [&](std::string_view part) { return static_cast<size_t>(part.data() - text.data()); };
    // A word of another fate, a first name other than `first` or two names not listed apart each
    // settle that there is no list: the reading stops at the first of them.
    std::vector<std::string_view> listed;
    // Whether two of the names are joined by more than a comma ("and", "&", "/").
    bool joined = false;
    // The last word read, but for "the": after the rest of a trade ("let the rest run") the words
    // of a fate tell what becomes of the rest of each.
    std::string_view last;
    bool no_list = any_token(text, [&](std::string_view token) {
        std::string_view before_it = std::exchange(last, token == "THE" ? last : token);
        if (contains(other_fate_words, token) && !bids_farewell(text, offset(token))) {
            size_t next = skip_blanks(text, offset(token) + token.size());
            std::string_view following = word_from(text, next);
            if (following == "THE")
                following = word_from(text, skip_blanks(text, next + following.size()));
            return !names_rest_of_trade(before_it) && !names_rest_of_trade(following);
        }
        if (names_rest_of_trade(token))
            return false;
        if (contains(non_symbol_words, token) || labels_level(token))
            return false;
        Unseparated symbol(token);
        if (!names_instrument(symbol.view()))
            return false;
        if (listed.empty() && symbol.view() != first)
            return true;
        if (!listed.empty()) {
            size_t from = offset(listed.back()) + listed.back().size();
            std::string_view gap = text.substr(from, offset(token) - from);
            if (!lists_apart(gap))
                return true;
            joined = joined || gap.find_first_not_of(" \t,") != std::string_view::npos;
        }
        // A point after the last name ends its sentence ("Close EURUSD and GOLD. Great week").
        while (token.back() == '.')
            token.remove_suffix(1);
        listed.push_back(token);
        return false;
    });
    if (no_list || listed.size() < 2)
        return std::nullopt;
    size_t begins = offset(listed.front());
    size_t ends = offset(listed.back()) + listed.back().size();
    size_t line_begins = text.rfind('\n', begins);
    line_begins = line_begins == std::string_view::npos ? 0 : line_begins + 1;
    std::string_view before = text.substr(line_begins, begins - line_begins);
    std::string_view after = text.substr(ends, std::min(text.find('\n', ends), text.size()) - ends);
    // A clause after the list ends it as the line's end does: one that only keeps the rest of each
    // running ("Close GBPJPY and USDJPY half, let the rest run"), or a remark ("Close EURUSD and GOLD
    // now, great week", "... now 🔥 well done", "... now: great week"). It names no other instrument
    // (one would have ended the reading above), and the reading for each alone below holds it alike;
    // cut short there, the post was read for the first instrument and the others' instruction lost.
    std::string_view remark;
    for (size_t at = 0; at < after.size(); ++at) {
        bool colon = after[at] == ':' && (at + 1 == after.size() || !is_digit(after[at + 1]));
        if (colon || ends_clause(text, ends + at)) {
            remark = after.substr(at);
            after = after.substr(0, at);
            break;
        }
    }
    bool opens_line = std::ranges::none_of(before, [](char c) { return is_letter(c) || is_digit(c); });
    // The only number after the list may be a percentage of each.
    bool percent_only = true;
    for (size_t at = 0; at < after.size() && percent_only;) {
        if (!is_digit(after[at])) {
            ++at;
            continue;
        }
        size_t end = number_end(after, at);
        percent_only = (at == 0 || !is_letter(after[at - 1])) && percent_at(after, skip_blanks(after, end));
        at = end;
    }
    bool ends_line = percent_only && std::ranges::all_of(tokens_of(after), [](std::string_view word) {
        return contains(list_closing_words, word) || contains(polite_words, word) || contains(readers_addressed, word)
            || word == "PERCENT";
    });
    if (!opens_line && !ends_line)
        return std::nullopt;
    // A share right after the last of names parted by commas alone may be that one's own ("Close
    // GOLD, EURUSD half": gold in full, half of EURUSD); read for each, it would close a share of
    // the others too. "And" before the last name, or "each", makes it every one's.
    if (!joined && share_follows(text, ends)
        && std::ranges::none_of(tokens_of(after), [](std::string_view word) { return word == "EACH"; }))
        return std::nullopt;

    // An instrument named again after the list may be given a share of its own ("Close EURUSD and
    // GOLD, GOLD half"): read for each alone, the share would reach the others.
    std::vector<std::string_view> named;
    for (std::string_view token : listed) {
        if (std::ranges::any_of(named, [&](std::string_view other) {
                return same_instrument(Unseparated(other).view(), Unseparated(token).view());
            }))
            return std::nullopt;
        named.push_back(token);
    }
    if (named.size() < 2 || named.size() > max_listed_instruments || post.unconditioned())
        return std::nullopt;
    // The list written as this one name is the post as it would have been for this one alone.
    Listed found;
    for (std::string_view alone : named) {
        std::string own(text.substr(0, begins));
        own.append(alone).append(text.substr(ends));
        auto reading = management_intents(own);
        const auto* read = std::get_if<Management>(&reading);
        if (!read || read->intents.empty() || priced(read->intents) || (!found.intents.empty() && read->intents != found.intents))
            return std::nullopt;
        found.intents = read->intents;
    }
    // A share after the list that the post for one of them does not read leaves the whole in doubt.
    if (closes_in_full(found.intents) && (names_share(after) || names_share(remark)))
        return std::nullopt;
    for (std::string_view token : named | std::views::drop(1))
        found.further.emplace_back(Unseparated(token).view());
    return found;
}

// What a sentence says of when: whether it names a later day ("tomorrow", "on Monday") or a span of
// time to wait ("in an hour"), says to act
// now or sets a deadline acting now meets ("valid until tomorrow"), and names nothing but a day
// ("Tomorrow:").
struct DayReading {
    bool later = false;
    bool now = false;
    bool only_day = true;
    // The seconds from the post after which the order is called off, told as a span ("cancel in 2
    // hours", "(expires in 1h)", "valid for 30 minutes").
    std::optional<std::int64_t> order_ends_after;
};

// The words a cancel may have before the time it falls at: what it ends ("cancel the order in 30
// mins") and what it waits on ("cancel if not triggered in 2 hours").
constexpr std::array<std::string_view, 14> words_to_order_end = { "THE", "THIS", "IT", "ORDER", "LIMIT", "STOP",
    "PENDING", "SETUP", "ENTRY", "IF", "NOT", "TRIGGERED", "FILLED", "ACTIVATED" };

// Whether what expires, or is valid, at `at` is the order: named as it ("Order expires in 1h",
// "This setup will expire in 2 hours", "Order expiry: 2h", "Signals are valid for 2 hours") or not
// named at all ("(expires in 2 hours)", "... TP 2360, expires in 2h", "Valid for 1 day"). "CPI
// expires in 2 hours", "Options expiry: 2 days" or "My analysis is valid for 2 days" sets the order
// no time limit.
bool expiring_is_order(std::string_view sentence, size_t at)
{
    static constexpr std::array<std::string_view, 15> order_words = { "ORDER", "ORDERS", "SIGNAL", "SIGNALS", "SETUP",
        "SETUPS", "ENTRY", "TRADE", "TRADES", "LIMIT", "STOP", "PENDING", "IT", "THIS", "POST" };
    static constexpr std::array<std::string_view, 7> linking = { "WILL", "SHALL", "IS", "ARE", "BE", "STAYS", "REMAINS" };
    std::string_view subject = word_before(sentence, at);
    for (int words = 0; words < 2 && contains(linking, subject); ++words)
        subject = word_before(sentence, static_cast<size_t>(subject.data() - sentence.data()));
    return subject.empty() || contains(order_words, subject);
}

DayReading read_days(std::string_view sentence)
{
    DayReading reading;
    bool after_day_lead = false;
    // The words and the count a span of time waited for is told with ("in an hour", "in 2 hours")
    // name nothing but when, as a day does.
    static constexpr std::array<std::string_view, 5> span_words = { "IN", "A", "AN", "FEW", "COUPLE" };
    bool counted = false;
    // After a word that ends the order or the trade, a later time is when it ends, not when it is
    // entered: "BUY LIMIT GOLD @ 2340 ... cancel in 2 hours if not triggered", "(expires in 2 hours)".
    static constexpr std::array<std::string_view, 11> ending_words = { "CANCEL", "CANCELLED", "CANCELED", "EXPIRE",
        "EXPIRES", "EXPIRED", "EXPIRY", "DELETE", "DELETED", "CLOSE", "EXIT" };
    // Asked of every word of a long post: a word none of the lists below may hold, nor a span
    // "in" waits ("H", "M" in short), only ends a sentence naming nothing but a day.
    static constexpr auto each_listed = [](auto add) {
        for (std::span<const std::string_view> list : { std::span<const std::string_view>(later_words),
                 std::span<const std::string_view>(weekdays), std::span<const std::string_view>(now_words),
                 std::span<const std::string_view>(deadlines), std::span<const std::string_view>(span_words),
                 std::span<const std::string_view>(ending_words), std::span<const std::string_view>(waited_spans) }) {
            for (std::string_view word : list)
                add(word);
        }
        for (std::string_view word : { "ON", "NEXT", "THIS", "H", "HR", "M", "DAY" })
            add(word);
        for (const auto& [word, side] : side_words)
            add(word);
    };
    static constexpr WordShapes listed = [] {
        WordShapes all;
        each_listed([&all](std::string_view word) { all.add(word); });
        return all;
    }();
    // The lengths of the same words by their last byte: most words of a long line of levels ("AT")
    // share a first byte and a length with one of them, but not the last byte as well.
    static constexpr auto length_bit = [](std::string_view word) {
        return static_cast<std::uint16_t>(1u << std::min<size_t>(word.size(), 15));
    };
    static constexpr std::array<std::uint16_t, 256> listed_ends = [] {
        std::array<std::uint16_t, 256> ends {};
        each_listed([&ends](std::string_view word) {
            ends[static_cast<unsigned char>(word.back())] |= length_bit(word);
        });
        return ends;
    }();
    // The order's own end told as a span: "cancel in 2 hours", "expires in 1h", "cancel the order in
    // 30 mins", "valid for 30 minutes". A close or an exit ends the trade, not the order, and "delete
    // this post in 10 minutes" ends no order either.
    auto ends_order = [sentence](const CountedSpan& span) {
        static constexpr auto& between = words_to_order_end;
        size_t at = static_cast<size_t>(span.lead.data() - sentence.data());
        auto at_word = [sentence](std::string_view word) { return static_cast<size_t>(word.data() - sentence.data()); };
        // The order's own validity or expiry, the word `word` says it with.
        auto of_order = [&](std::string_view word, std::string_view said) {
            return word == said && expiring_is_order(sentence, at_word(word));
        };
        // "valid for the next 2 hours" is valid for 2 hours.
        if (span.lead == "NEXT") {
            std::string_view before = word_before(sentence, at);
            if (before == "THE")
                before = word_before(sentence, at_word(before));
            return before == "FOR" && of_order(word_before(sentence, at_word(before)), "VALID");
        }
        if (span.lead == "FOR")
            return of_order(word_before(sentence, at), "VALID");
        // The span labelled as the order's expiry: "Expiry: 2h", "expiry 2 hours".
        if (span.lead.empty()) {
            while (at > 0 && (sentence[at - 1] == ':' || sentence[at - 1] == '=' || sentence[at - 1] == '-'))
                --at;
            return of_order(word_before(sentence, at), "EXPIRY");
        }
        if (span.lead == "EXPIRY")
            return expiring_is_order(sentence, at);
        for (size_t words = 0; span.lead == "IN" && words < 8; ++words) {
            std::string_view word = word_before(sentence, at);
            if (contains(ending_words, word) && word.starts_with("EXPIR"))
                return expiring_is_order(sentence, static_cast<size_t>(word.data() - sentence.data()));
            if (contains(ending_words, word))
                return word != "CLOSE" && word != "EXIT";
            if (!contains(between, word))
                return false;
            at = static_cast<size_t>(word.data() - sentence.data());
        }
        return false;
    };
    bool ending = false;
    for (size_t i = 0; i < sentence.size();) {
        // A blank, the most common character, is neither digit nor letter.
        if (sentence[i] == ' ') {
            ++i;
            continue;
        }
        if (is_digit(sentence[i]))
            counted = true;
        if (!is_letter(sentence[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < sentence.size() && is_letter(sentence[end]))
            ++end;
        std::string_view word(sentence.data() + i, end - i);
        if (!listed.may_hold(word) || (listed_ends[static_cast<unsigned char>(word.back())] & length_bit(word)) == 0) {
            reading.only_day = false;
            counted = after_day_lead = false;
            i = end;
            continue;
        }
        bool later = contains(later_words, word);
        bool day = contains(weekdays, word);
        bool leads_day = is_word(word, "ON") || is_word(word, "NEXT") || is_word(word, "THIS");
        // A span of time waited for puts it off as a later day does: "in an hour", "next week".
        bool waits = ends_wait(sentence, i, word);
        if (side_from_word(word))
            ending = false;
        ending = ending || contains(ending_words, word);
        if (!reading.order_ends_after && (waits || contains(waited_spans, word) || word == "H" || word == "M" || word == "DAY")) {
            auto span = counted_span(sentence, i, word);
            bool unwaited = span && (span->lead == "FOR" || span->lead == "NEXT" || span->lead == "EXPIRY" || span->lead.empty());
            if (span && (waits || unwaited) && ends_order(*span))
                reading.order_ends_after = span->seconds;
        }
        reading.later = reading.later || ((later || (day && after_day_lead) || waits) && !ending);
        reading.now = reading.now || contains(now_words, word) || contains(deadlines, word);
        reading.only_day = reading.only_day && !(counted && !waits)
            && (later || day || leads_day || waits || contains(span_words, word));
        counted = false;
        after_day_lead = leads_day;
        i = end;
    }
    reading.only_day = reading.only_day && !counted;
    return reading;
}

// Whether the character at `i` ends a sentence: a line break or a closing mark.
bool ends_sentence(std::string_view text, size_t i)
{
    // Asked of each character of a long sentence: one bit lets go all but the marks.
    constexpr std::uint64_t marks = std::uint64_t { 1 } << '\n' | std::uint64_t { 1 } << '!' | std::uint64_t { 1 } << '?'
        | std::uint64_t { 1 } << ';' | std::uint64_t { 1 } << '.';
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 64 || ((marks >> c) & 1) == 0)
        return false;
    return c != '.' || ends_clause(text, i);
}

// Where the sentence holding `at` starts and ends.
Span sentence_around(std::string_view text, size_t at)
{
    size_t start = at;
    while (start > 0 && !ends_sentence(text, start - 1))
        --start;
    size_t end = at;
    while (end < text.size() && !ends_sentence(text, end))
        ++end;
    return { start, end };
}

// Where a sentence goes on past a level it opens with, its label and price ("TP2 2380", "SL: 2330");
// 0 when it opens with none.
size_t level_given(std::string_view sentence)
{
    static constexpr std::array<std::string_view, 5> labels = { "TP", "SL", "STOP", "TARGET", "STOPLOSS" };
    size_t at = skip_blanks(sentence, 0);
    std::string_view label = word_from(sentence, at);
    while (!label.empty() && is_digit(label.back()))
        label.remove_suffix(1);
    if (!contains(labels, label))
        return 0;
    at += word_from(sentence, at).size();
    while (at < sentence.size() && (sentence[at] == ' ' || sentence[at] == '\t' || sentence[at] == ':' || sentence[at] == '@'
               || sentence[at] == '-' || sentence[at] == '='))
        ++at;
    if (at == sentence.size() || !is_digit(sentence[at]))
        return 0;
    return number_end(sentence, at);
}

// Whether a sentence names only a later time ("Tomorrow", "In an hour").
bool only_later(std::string_view sentence)
{
    DayReading reading = read_days(sentence);
    return reading.later && reading.only_day && !reading.now;
}

bool sentence_waits_for_release(std::string_view text, size_t start, size_t end);

// The lines of a management post that a line of only a wait right under them times ("Close half /
// When London opens", "Close GOLD / In an hour", "Close half / At 2350"). Carried out now, the close
// would come too early; one said to be now ("Close all now / After NFP") is not timed by it.
std::vector<Span> lines_timed_by_wait_under(std::string_view text)
{
    std::vector<Span> timed;
    auto worded = [](std::string_view line) { return std::any_of(line.begin(), line.end(), [](char c) { return is_letter(c); }); };
    std::optional<Span> above;
    // What a line says, read once for a run of the same line: a long post may repeat one.
    std::optional<std::string_view> read;
    bool counts = false;
    bool wait = false;
    bool instructs = false;
    for (size_t from = 0; from < text.size();) {
        size_t to = std::min(text.find('\n', from), text.size());
        std::string_view line = text.substr(from, to - from);
        if (line != read) {
            read = line;
            bool priced = only_price_after_at(line);
            counts = worded(line) || priced;
            if (counts) {
                instructs = false;
                any_token(line, [&](std::string_view token) {
                    while (token.size() > 1 && !is_letter(token.back()) && !is_digit(token.back()))
                        token.remove_suffix(1);
                    instructs = (kinds_of(token) & instruction_word) != 0;
                    return instructs;
                });
                // A short line of only a later time of day or week under an instruction ("EOD", "End of
                // day") times it as well.
                bool later_time_alone = above && !instructs && line.size() <= 40 && names_only_when(line)
                    && any_token(line, [](std::string_view token) { return (kinds_of(token) & later_time) != 0; });
                // A session's name may hold a word that instructs elsewhere ("When New York opens").
                wait = (!instructs && only_later(line)) || later_time_alone || sentence_waits_for_release(line, 0, line.size())
                    || priced;
                instructs = instructs && !wait && !names_side(line) && !read_days(line).now;
            }
        }
        if (counts) {
            if (wait && above)
                timed.push_back(*above);
            above.reset();
            if (instructs)
                above = Span { from, to };
        }
        from = to + 1;
    }
    return timed;
}

// Where the first side word of a text is; the text's size when it has none.
size_t first_side_at(std::string_view text)
{
    size_t side_at = text.size();
    any_token(text, [&](std::string_view token) {
        if (!side_from_word(token))
            return false;
        side_at = static_cast<size_t>(token.data() - text.data());
        return true;
    });
    return side_at;
}

// Where the entry's own words end in the sentence of its side: a target or the stop named without
// its price ("BUY GOLD ... TP 2360 TP should hit in 2 hours", "... SL to BE in 30 mins") or a move of
// the stop ("... move SL to BE in 30 mins") after the last level given opens a clause of its own, and
// a time after it is that clause's, not the entry's. After a comma, or at a word of the entry,
// what follows may be the entry's again ("... SL tight, entry tomorrow", "... SL above high, enter on
// Monday", "... SL below the low, wait for London open"): unless another such clause opens there,
// the whole sentence is the entry's. `end` when none opens.
size_t entry_words_end(std::string_view text, size_t side_at, size_t end)
{
    static constexpr std::array<std::string_view, 4> labels = { "TP", "SL", "TARGET", "STOPLOSS" };
    static constexpr std::array<std::string_view, 5> before_price = { "AT", "IS", "PRICE", "LEVEL", "LOSS" };
    static constexpr std::array<std::string_view, 3> moves = { "MOVE", "MOVING", "TRAIL" };
    static constexpr std::array<std::string_view, 3> move_objects = { "THE", "YOUR", "ALL" };
    static constexpr std::array<std::string_view, 4> entry_words = { "ENTRY", "ENTER", "ENTERING", "ENTRIES" };
    // A target left open is given as one: "TP: open in an hour" is no clause of its own.
    static constexpr std::array<std::string_view, 3> left_open = { "OPEN", "TBA", "TBD" };
    // Whether a comma or semicolon lies before the next word.
    auto break_before = [text, end](size_t at) {
        for (; at < end && !is_letter(text[at]) && !is_digit(text[at]); ++at)
            if (text[at] == ',' || text[at] == ';')
                return true;
        return false;
    };
    auto next_word = [text, end](size_t& at) {
        while (at < end && !is_letter(text[at]) && !is_digit(text[at]))
            ++at;
        std::string_view word = word_from(text.substr(0, end), at);
        at += std::max<size_t>(word.size(), 1);
        return word;
    };
    auto strip_number = [](std::string_view word) {
        while (!word.empty() && is_digit(word.back()))
            word.remove_suffix(1);
        return word;
    };
    size_t opened = end;
    // Whether the open clause was cut off by a comma or a semicolon before this word.
    bool cut = false;
    for (size_t at = side_at; at < end;) {
        cut = cut || (opened < end && break_before(at));
        std::string_view word = next_word(at);
        if (word.empty())
            break;
        auto word_at = static_cast<size_t>(word.data() - text.data());
        std::string_view label = strip_number(word);
        // "moving in tomorrow" enters; only a move of the stop or a target opens a clause.
        bool move = false;
        if (contains(moves, word)) {
            size_t object_at = at;
            std::string_view object = next_word(object_at);
            while (contains(move_objects, object))
                object = next_word(object_at);
            move = contains(labels, strip_number(object)) || object == "STOP" || object == "STOPS";
        }
        // Asked only with a clause open, as most words of a long line of levels are not.
        bool labelled = contains(labels, label);
        auto resumes = [&] { return cut || contains(entry_words, word) || side_from_word(word).has_value(); };
        if (opened < end && !move && !labelled && resumes())
            return end;
        cut = false;
        if (move) {
            opened = std::min(opened, word_at);
            continue;
        }
        if (!labelled)
            continue;
        // A level given after the clause ("BUY GOLD (SL to BE after NFP) SL 2330 ...") leaves it an
        // aside; a price glued to its label ("TP2360") is given.
        size_t after_at = at;
        std::string_view after = next_word(after_at);
        while (contains(before_price, after))
            after = next_word(after_at);
        // One reported reached ("... TP 2360 TP 2360 hit in 2 hours") is no level given: the time
        // after it is the report's.
        bool glued = word.size() > label.size() + 1;
        bool spaced = !after.empty() && is_digit(after[0]);
        bool priced = glued || spaced;
        size_t price_end = glued ? word_at + word.size() : priced ? number_end(text, static_cast<size_t>(after.data() - text.data())) : 0;
        bool level_given = priced && !reported_hit(text, price_end);
        if (level_given || contains(left_open, after))
            opened = end;
        else
            opened = std::min(opened, word_at);
        // With no clause open, the words up to the price and the price itself open none, nor are
        // they an entry's words that end one: a long line of levels is read once, not twice.
        if (spaced && level_given)
            at = after_at;
    }
    return opened;
}

// Whether an entry is put off to a later day, in the sentence of its side word ("Buy gold on Monday
// open 2340") or by a sentence before it that names only the day ("Tomorrow:"). Entered now, the
// trade would open days early at another price.
bool entry_put_off(std::string_view text)
{
    // Only the side's sentence and the nearest ones around it are read, not the whole text: the side
    // comes in the first words of nearly every entry, and "in" is in nearly every long text.
    size_t side_at = first_side_at(text);
    if (side_at == text.size())
        return false;
    auto [start, end] = sentence_around(text, side_at);
    DayReading own = read_days(text.substr(start, end - start));
    if (own.later && !own.now) {
        size_t own_end = entry_words_end(text, side_at, end);
        if (own_end == end || read_days(text.substr(start, own_end - start)).later)
            return true;
    }
    auto worded = [](std::string_view sentence) {
        return std::any_of(sentence.begin(), sentence.end(), [](char c) { return is_letter(c) || is_digit(c); });
    };
    // A day heading the entry puts it off even where the entry says "now" ("Tomorrow, BUY GOLD NOW",
    // "Tomorrow / BUY GOLD NOW"): the now is of that day. So does the nearest sentence before with
    // any word in it.
    std::string_view lead = text.substr(start, side_at - start);
    if (worded(lead) && only_later(lead))
        return true;
    while (start > 0) {
        auto [before_start, before_end] = sentence_around(text, start - 1);
        std::string_view before = text.substr(before_start, before_end - before_start);
        if (worded(before)) {
            if (only_later(before))
                return true;
            break;
        }
        start = before_start;
    }
    if (own.now)
        return false;
    // So does the nearest sentence after that names only when ("BUY GOLD ... / Tomorrow", "... / In
    // an hour"), past lines that only give the entry's levels ("TP2 2380") or after the level on its
    // line ("TP 2360 in an hour").
    while (end < text.size()) {
        auto [after_start, after_end] = sentence_around(text, end + 1);
        std::string_view after = text.substr(after_start, after_end - after_start);
        std::string_view told = after.substr(level_given(after));
        if (worded(told))
            return only_later(told);
        end = after_end;
    }
    return false;
}

// The time limit a pending entry sets its order, counted from the post, in the sentence of its side
// or one of those after it ("BUY LIMIT GOLD @ 2340 ... (expires in 2 hours)", ".../ Cancel in 30 mins if not
// triggered"). A time of day or a day ("expires at 18:00", "cancel tomorrow") names no time zone
// and sets none.
std::optional<std::int64_t> pending_time_limit(std::string_view text)
{
    // Or in the sentence right above the side's, as its heading ("Valid for 2 hours / BUY LIMIT ...").
    // A cancel there ("Cancel the order in 2 hours / BUY LIMIT ...") may be of an order posted before.
    size_t side_at = first_side_at(text);
    if (side_at < text.size()) {
        size_t side_start = sentence_around(text, side_at).first;
        if (side_start > 0) {
            auto [start, end] = sentence_around(text, side_start - 1);
            std::string_view heading = text.substr(start, end - start);
            static constexpr std::array<std::string_view, 5> cancels = { "CANCEL", "CANCELLED", "CANCELED", "DELETE",
                "DELETED" };
            auto limit = read_days(heading).order_ends_after;
            if (limit && std::ranges::none_of(tokens_of(heading), [](std::string_view token) { return contains(cancels, token); }))
                return limit;
        }
    }
    for (size_t at = side_at; at < text.size();) {
        auto [start, end] = sentence_around(text, at);
        if (auto limit = read_days(text.substr(start, end - start)).order_ends_after)
            return limit;
        at = end + 1;
    }
    return std::nullopt;
}

constexpr std::string_view waits_for_time = "entry waits for a time of day";

bool is_take_profit_label(std::string_view label);

// The next word of letters and digits from `at` before `end`, with `at` moved past it.
std::string_view next_word_before(std::string_view text, size_t& at, size_t end)
{
    while (at < end && !is_letter(text[at]) && !is_digit(text[at]))
        ++at;
    size_t from = at;
    while (at < end && (is_letter(text[at]) || is_digit(text[at])))
        ++at;
    return text.substr(from, at - from);
}

// Where words from `at` telling of a target or the stop still to be reached end ("TP1 hits", "the
// SL is hit", "stop loss gets touched"), or npos. After "when", "once" or "if" they hold what they
// lead to until then.
size_t level_reached_end(std::string_view text, size_t at, size_t end)
{
    auto next = [&text, &at, end] { return next_word_before(text, at, end); };
    std::string_view word = next();
    if (word == "THE")
        word = next();
    bool stop = word == "SL" || word == "STOP" || word == "STOPLOSS";
    if (!stop && !is_take_profit_label(word))
        return std::string_view::npos;
    word = next();
    if (stop && word == "LOSS")
        word = next();
    if (word == "IS" || word == "GETS" || word == "GET")
        word = next();
    static constexpr std::array<std::string_view, 6> reaching = { "HIT", "HITS", "REACHED", "REACHES", "TOUCHED", "TOUCHES" };
    return contains(reaching, word) ? at : std::string_view::npos;
}

// Words that may follow a release before what it leads to: "once CPI is out", "after the NFP data",
// "when NFP comes out".
constexpr std::array<std::string_view, 10> release_tail_words = {
    "IS", "ARE", "OUT", "COMES", "RELEASE", "RELEASED", "DATA", "NUMBERS", "REPORT", "OVER",
};

// The sentence of an entry's side word, read once a time of day in the post asks for it. A time in
// it is when the entry is meant ("Buy gold at 14:30", "SELL EURUSD open 13:30") unless the
// sentence says to act now: entered now, the trade would open hours early at another price. A time
// in another sentence ("Be careful, news at 14:30" on a line of its own) or in a note in brackets
// ("(NY open 13:30 GMT)") is no part of the entry.
class EntrySentence {
public:
    EntrySentence(std::string_view text, size_t side_at) : m_text(text), m_side_at(side_at) {}

    // Whether the time of day at `at` is when the entry is meant.
    bool times_entry(size_t at)
    {
        if (!m_read)
            read();
        if (m_now || at < m_start || at >= m_end)
            return false;
        return depth(at) <= depth(m_side_at);
    }

    // Whether the entry is meant at a turn of the session rather than now, as a time of day would
    // time it: "Buy gold at the open", "SELL EURUSD at London open", "at market open", and after
    // "when", "once" or "after" ("BUY GOLD when London opens at 08:00", "Sell EURUSD once NY
    // opens"), as is one after the side and those words for a release or a time ("BUY GOLD after
    // NFP", "once the news is out", "after 13:30"). "At market" alone enters now, "at open 2340"
    // labels the entry's price, and in "SL to BE at NY close" the time is that of the instruction
    // before it.
    bool waits_for_session()
    {
        static constexpr std::array<std::string_view, 6> wait_words = { "AT", "WHEN", "ONCE", "AFTER", "WAIT", "IF" };
        if (m_text.find('@') == std::string_view::npos && !holds_any(m_text, wait_words))
            return false;
        if (!m_read)
            read();
        if (m_now)
            return false;
        // Where the entry's own words end, found at the first word that may say to wait: a word of
        // no wait only stands before the next one, and a post without such a word (a long line of
        // levels joined by "at") is not read for it.
        std::optional<size_t> own_end;
        std::string_view previous;
        // What the words after the side say, read only where a word asks: most sentences hold
        // none of "when", "once" or "after", and their words are not looked up.
        bool after_side = false;
        bool instructed = false;
        bool levelled = false;
        size_t told_to = m_start;
        auto tell = [&](size_t to) {
            for (size_t i = told_to; i < to;) {
                std::string_view word = next_word(i);
                if (word.empty())
                    continue;
                // After an instruction beside the entry a release is that instruction's time ("...
                // and take profit after NFP"); a stop's label is none. After the levels it warns of
                // the news.
                bool stop_label = word == "SL" || word == "SLS" || word == "STOP" || word == "STOPS" || word == "STOPLOSS";
                after_side = after_side || word.data() > m_text.data() + m_side_at;
                if (after_side && !instructed && (kinds_of(word) & instruction_word) && !stop_label)
                    instructed = true;
                levelled = levelled || (after_side && (stop_label || word.starts_with("TP") || word == "TARGET"));
            }
            told_to = to;
        };
        // The sentence's end until the entry's own words are known to end before it.
        size_t read_to = m_end;
        for (size_t i = m_start; i < read_to;) {
            // Blanks one at a time, as next_word would pass them.
            if (m_text[i] == ' ') {
                ++i;
                continue;
            }
            size_t start = i;
            std::string_view word = next_word(i);
            if (word.empty())
                continue;
            // Nearly every word is none of those read below, told by its first letter and length
            // without comparing it to each.
            static constexpr WordShapes wait_shapes = [] {
                WordShapes all;
                for (std::string_view wait : { "AT", "AFTER", "WHEN", "ONCE", "IF", "FOR", "UNTIL", "TILL" })
                    all.add(wait);
                return all;
            }();
            if (!wait_shapes.may_hold(word)) {
                previous = word;
                continue;
            }
            bool at = word == "AT";
            // "Wait for NFP", "wait until 13:30" say to wait as "after" does.
            bool told = previous == "WAIT" && (word == "FOR" || word == "UNTIL" || word == "TILL");
            bool waits = at || told || word == "WHEN" || word == "ONCE" || word == "AFTER";
            // Only a word that may say to wait is read past the entry's own words; "at" says so only
            // before a session. Any other word only stands before the next.
            bool session = at && !price_follows(i) && names_session(i);
            if (!(waits && (!at || session)) && word != "IF") {
                previous = word;
                continue;
            }
            if (!own_end) {
                own_end = entry_words_end(m_text, m_side_at, m_end);
                read_to = *own_end;
            }
            if (start >= *own_end)
                return false;
            // A note in brackets the wait opens ("BUY GOLD (when London opens) ...") times the
            // entry's session as the same words outside do, unless an instruction in the note
            // takes it as its own time ("(after London open move SL to BE)").
            bool noted = waits && depth(i - 1) > depth(m_side_at) && opens_note(start) && !note_instructs(i);
            // A target or the stop to be hit after the side, before the levels, holds the entry as
            // one heading it does ("BUY GOLD NOW when TP1 hits SL 2330 TP 2360").
            if ((word == "WHEN" || word == "ONCE" || word == "IF") && depth(i - 1) <= depth(m_side_at)) {
                tell(start);
                after_side = after_side || word.data() > m_text.data() + m_side_at;
                if (after_side && !instructed && !levelled && level_reached_end(m_text, i, m_end) != std::string_view::npos)
                    return true;
            }
            // After "at" only a session named may follow ("at the open"): most stand before a price,
            // and the word after is looked at before the word before is looked up.
            if (waits && (depth(i - 1) <= depth(m_side_at) || noted) && (!at || session)
                && !(kinds_of(previous) & (closing_word | deferring_price))) {
                if (at || names_session(i))
                    return true;
                if (!at && !noted) {
                    tell(start);
                    // A word right after the side word stands after it ("GOLD BUY after NFP").
                    after_side = after_side || word.data() > m_text.data() + m_side_at;
                    if (after_side && !instructed && waits_for_release_or_time(i, levelled, previous, told ? previous : word))
                        return true;
                }
            }
            previous = word;
        }
        return false;
    }

private:
    // Whether the word at `at` opens a note in brackets, perhaps after "only" or "entry": "(at NY
    // open)", "(only when London opens)", "(entry at the open)".
    bool opens_note(size_t at) const
    {
        for (int words = 0; words < 2; ++words) {
            while (at > 0 && (m_text[at - 1] == ' ' || m_text[at - 1] == '\t'))
                --at;
            if (at > 0 && m_text[at - 1] == '(')
                return true;
            std::string_view word = word_before(m_text, at);
            if (word != "ONLY" && word != "ENTRY" && word != "ENTER")
                return false;
            at = static_cast<size_t>(word.data() - m_text.data());
        }
        return false;
    }

    // Whether the note in brackets holding `at` tells an instruction from there: "(once NY opens,
    // close half)". Risk advice ("(at the open, risk 1%)") is none.
    bool note_instructs(size_t at) const
    {
        int note = depth(at);
        for (size_t i = at; i < m_end && depth(i) >= note;) {
            std::string_view word = next_word(i);
            if (!word.empty() && word != "RISK" && (kinds_of(word) & instruction_word))
                return true;
        }
        return false;
    }

    // Whether a number follows `at` past blanks: most "at"s of a post stand before a price, which names
    // no session.
    bool price_follows(size_t at) const
    {
        at = skip_blanks(m_text, at);
        return at < m_text.size() && is_digit(m_text[at]);
    }

    // Whether a turn of the session follows `at`: "the open", "London open", "market open".
    bool names_session(size_t at) const
    {
        auto next = [this, &at] {
            at = skip_blanks(m_text, at);
            std::string_view word = word_from(m_text, at);
            at += word.size();
            return word;
        };
        if (price_follows(at))
            return false;
        std::string_view word = next();
        if (word == "THE")
            word = next();
        if (word == "MARKET") {
            word = next();
            if (word != "OPEN" && word != "CLOSE")
                return false;
        }
        // "At new highs" is no session.
        if (word == "NEW" && next() != "YORK")
            return false;
        return !word.empty() && is_letter(word[0]) && (kinds_of(word) & time_of_day) && !labels_price(m_text, at);
    }

    // Whether a time of day follows `at` ("after 13:30"), or a release before the entry's levels
    // ("after NFP", "once the news is out"); one after them warns of the news, as "NFP at 13:30" there
    // does, and so does the time of a release named right before, after them, that heads its remark
    // ("... TP 2360 - NFP after 13:30"). Led by a word ("... TP 2360 - wait NFP after 13:30", "Entry:
    // NFP after 13:30") the release is what the entry waits for. After the levels a release is one
    // too where `wait`, the word telling to wait, heads its remark or follows a word of the entry
    // ("... TP 2350 after NFP", "..., enter after NFP"): opened now, the trade opens before the
    // release. Led by another word it tells of the market ("... - volatile after NFP").
    bool waits_for_release_or_time(size_t at, bool levelled, std::string_view previous, std::string_view wait) const
    {
        static constexpr std::array<std::string_view, 4> entry_leads = { "ENTER", "ENTRY", "ENTERING", "ONLY" };
        at = skip_blanks(m_text, at);
        if (at < m_text.size() && is_digit(m_text[at]))
            return is_clock(m_text, at) && !(levelled && contains(news_words, previous) && heads_remark(previous));
        if (levelled && !heads_remark(wait)
            && !contains(entry_leads, word_before(m_text, static_cast<size_t>(wait.data() - m_text.data()))))
            return false;
        // A release written as a hashtag ("after #NFP") is the release.
        if (at < m_text.size() && m_text[at] == '#')
            ++at;
        std::string_view word = word_from(m_text, at);
        if (word == "THE")
            word = word_from(m_text, skip_blanks(m_text, at + word.size()));
        if (!contains(news_words, word) || !levelled)
            return contains(news_words, word);
        // An instruction after it there takes the release as its time ("... TP 2360 after NFP move
        // SL to BE").
        for (size_t i = static_cast<size_t>(word.data() - m_text.data()); i < m_end;) {
            word = next_word(i);
            if (!word.empty() && !contains(news_words, word) && !contains(release_tail_words, word))
                return !(kinds_of(word) & instruction_word);
        }
        return true;
    }

    // The word at `i` and the place after it, or nothing and the next place: words of letters and
    // digits; "@" reads as "at"; a number and what runs on from it ("2ND") is passed over whole.
    std::string_view next_word(size_t& i) const
    {
        auto word_character = [this](size_t at) { return at < m_text.size() && (is_letter(m_text[at]) || is_digit(m_text[at])); };
        if (m_text[i] == '@') {
            ++i;
            return "AT";
        }
        if (is_letter(m_text[i])) {
            size_t end = i + 1;
            while (word_character(end))
                ++end;
            std::string_view word = m_text.substr(i, end - i);
            i = end;
            return word;
        }
        if (is_digit(m_text[i])) {
            while (word_character(i))
                ++i;
            return {};
        }
        ++i;
        return {};
    }

    // Whether `word` heads a remark of its own: at the start of its line, after a number ("TP 2360
    // NFP", "TP 2360 #NFP") or after a mark or emoji parting it off ("... - NFP", "⚠️ News"). A word
    // before it, past blanks, a colon or a comma only, leads it ("wait NFP", "Entry: NFP").
    bool heads_remark(std::string_view word) const
    {
        size_t at = static_cast<size_t>(word.data() - m_text.data());
        bool parted = false;
        while (at > 0 && m_text[at - 1] != '\n' && !is_letter(m_text[at - 1]) && !is_digit(m_text[at - 1])) {
            char c = m_text[--at];
            parted = parted || !(c == ' ' || c == '\t' || c == '#' || c == ':' || c == ',');
        }
        return parted || at == 0 || !is_letter(m_text[at - 1]);
    }

    // The depth in brackets at `at`, a place of the sentence or its end.
    int depth(size_t at) const { return m_depths.empty() ? 0 : m_depths[at - m_start]; }

    void read()
    {
        m_read = true;
        std::tie(m_start, m_end) = sentence_around(m_text, m_side_at);
        // Without an opening bracket every place stands at depth 0: a long sentence keeps no list.
        if (m_text.substr(m_start, m_end - m_start).find('(') != std::string_view::npos) {
            m_depths.reserve(m_end - m_start + 1);
            int level = 0;
            for (size_t i = m_start; i < m_end; ++i) {
                m_depths.push_back(level);
                level = std::max(0, level + (m_text[i] == '(') - (m_text[i] == ')'));
            }
            m_depths.push_back(level);
        }
        // A sentence without the letters of a word for now holds none.
        std::string_view sentence = m_text.substr(m_start, m_end - m_start);
        if (std::ranges::none_of(now_words, [sentence](std::string_view now) { return sentence.find(now) != std::string_view::npos; }))
            return;
        for (size_t i = m_start; i < m_end && !m_now;) {
            std::string_view word = word_from(m_text, i);
            m_now = is_letter(m_text[i]) && contains(now_words, word);
            i += std::max<size_t>(word.size(), 1);
            // "Now" right before a wait is none: "BUY GOLD NOW when London opens" waits.
            if (m_now) {
                std::string_view after = word_from(m_text, skip_blanks(m_text, i));
                m_now = after != "WHEN" && after != "ONCE" && after != "AFTER" && after != "IF";
            }
        }
    }

    std::string_view m_text;
    size_t m_side_at;
    size_t m_start = 0;
    size_t m_end = 0;
    bool m_now = false;
    bool m_read = false;
    // The depth in brackets at each place of the sentence; empty when it holds no bracket.
    std::vector<int> m_depths;
};

// Zones and halves of the day that may follow a time of day ("after 13:30 GMT").
constexpr std::array<std::string_view, 9> clock_tail_words = { "GMT", "UTC", "EST", "EDT", "CET", "CEST", "BST", "AM", "PM" };

// Whether the sentence [start, end) of an entry post opens by waiting for a release or a time of
// day and leads to the entry ("After NFP: BUY GOLD ...", "Wait for NFP then BUY GOLD", "Once CPI is
// out, GOLD buy"), or says only that ("Enter after NFP", "Only after 14:30", "Wait for NFP 13:30",
// "After NFP", "at NY close"). Words of another kind after the release leave it be: "After NFP gold rallied" tells
// of the past, "After NFP move SL to BE" times that instruction.
bool sentence_waits_for_release(std::string_view text, size_t start, size_t end)
{
    size_t at = start;
    auto next = [&text, &at, end] { return next_word_before(text, at, end); };
    auto waits = [](std::string_view word) { return word == "AFTER" || word == "ONCE" || word == "WHEN"; };
    std::string_view word;
    // A time of day at `word` and its zone are passed over ("13:30", "13.30 GMT").
    auto past_clock = [&] {
        if (!is_clock(text, static_cast<size_t>(word.data() - text.data())))
            return false;
        while (at + 1 < end && (text[at] == ':' || text[at] == '.') && is_digit(text[at + 1])) {
            ++at;
            word = next();
        }
        word = next();
        if (contains(clock_tail_words, word))
            word = next();
        return true;
    };
    // "Re-entry", "re-enter", "reentry" or "reenter" read as the word after "re".
    auto past_re = [&] {
        bool re = word == "RE" || word == "REENTRY" || word == "REENTER";
        if (word == "RE")
            word = next();
        else if (re)
            word.remove_prefix(2);
        return re;
    };
    word = next();
    // A re-entry waits as an entry does ("Re-entry when TP1 hits", "Reenter if TP1 hits").
    bool re_entry = past_re();
    if (word == "ENTER" || word == "ENTRY" || word == "ONLY") {
        if (word != "ONLY")
            word = next();
        if (word == "ONLY")
            word = next();
        if (!waits(word) && word != "IF")
            return false;
    } else if (word == "WAIT") {
        word = next();
        if (word != "FOR" && word != "UNTIL" && word != "TILL")
            return false;
    } else if (!waits(word) && word != "AT" && word != "IF") {
        return false;
    }
    // "At" waits for a time of day or a session's turn only ("at 13:30", "at NY close"): "at" a
    // release is read as before.
    bool at_time = word == "AT";
    // "If" waits only for a target to come; "after" one tells of it met already.
    bool to_come = word == "WHEN" || word == "ONCE" || word == "IF";
    bool if_only = word == "IF";
    word = next();
    if (word == "THE")
        word = next();
    // A target or the stop to come ("When TP1 hits", "Once TP1 is hit", "If SL hits").
    size_t reached = to_come ? level_reached_end(text, static_cast<size_t>(word.data() - text.data()), end) : std::string_view::npos;
    if (reached != std::string_view::npos) {
        at = reached;
        word = next();
    } else if (re_entry && !at_time && (word == "PRICE" || word == "IT" || token_names_instrument(word))) {
        // A re-entry on the price coming back ("Re-entry if price comes back") waits for it; told
        // after the side it is a trade to come, not this one.
        return !names_side(text.substr(0, start));
    } else if (if_only) {
        return false;
    } else if (!word.empty() && is_digit(word[0])) {
        if (!past_clock())
            return false;
    } else if (contains(news_words, word) && !at_time) {
        do
            word = next();
        while (contains(news_words, word) || contains(release_tail_words, word));
        // The release's time may follow ("Wait for NFP 13:30", "after NFP at 13:30 GMT").
        if (word == "AT")
            word = next();
        if (!word.empty() && is_digit(word[0]) && !past_clock())
            return false;
    } else if (contains(session_names, word) || word == "OPEN") {
        // A session's open: "When London opens", "once the NY session opens", "after the open",
        // perhaps at its time ("when London opens at 08:00"); or a session's close named with it
        // ("when London closes", "after the NY close").
        bool named = word != "OPEN";
        while (contains(session_names, word))
            word = next();
        bool closes = named && (word == "CLOSE" || word == "CLOSES" || word == "CLOSING");
        if (word != "OPEN" && word != "OPENS" && word != "OPENING" && !closes)
            return false;
        word = next();
        if (word == "AT")
            word = next();
        if (!word.empty() && is_digit(word[0]) && !past_clock())
            return false;
    } else {
        return false;
    }
    // "After NFP only" waits as "Only after NFP" does.
    if (word == "ONLY")
        word = next();
    // A re-entry told of after the side is a trade to come, not this one ("BUY GOLD ... / Re-entry
    // when TP1 hits").
    if (word.empty())
        return !re_entry || !names_side(text.substr(0, start));
    if (word == "THEN" || word == "TO" || word == "AND" || word == "BEFORE")
        word = next();
    // A trailing stop told of before the side is the trade's ("After NFP Trailing stop BUY GOLD").
    if (word == "TRAILING" || word == "TRAIL") {
        size_t trail_end = at;
        if (std::string_view stop = next(); stop == "STOP" || stop == "SL")
            word = next();
        else
            at = trail_end;
    }
    // A re-entry after the wait ("If SL is hit re-enter: BUY GOLD ...") waits as an entry does; after
    // the side it is a trade to come, not this one ("BUY GOLD ... / If SL is hit re-enter").
    bool later_entry = past_re();
    if (token_names_instrument(word))
        word = next();
    bool side = side_from_word(word).has_value();
    if (!side && word != "ENTER" && word != "ENTERING" && word != "ENTRY")
        return false;
    // So does the side told again, or more of it ("If TP1 hits, BUY again", "... sell more").
    if (side) {
        word = next();
        if (token_names_instrument(word))
            word = next();
        later_entry = later_entry || word == "AGAIN" || word == "MORE";
    }
    return !(later_entry || re_entry) || !names_side(text.substr(0, start));
}

// Where the next byte from `from` stands that may end a sentence, one of the marks ends_sentence
// reads; the text's size where none does. A long post is passed over sixteen bytes at a time.
size_t next_sentence_mark(std::string_view text, size_t from)
{
    static constexpr std::array<char, 5> marks = { '\n', '!', '?', ';', '.' };
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        using Bytes = ByteBlock;
        // Each mark in every byte, as constants: set up at each call they cost as much as the scan.
        constexpr Bytes none {};
        for (; i + sizeof(Bytes) <= text.size(); i += sizeof(Bytes)) {
            Bytes block;
            std::memcpy(&block, text.data() + i, sizeof block);
            ByteMatches found = (block == none + '\n') | (block == none + '!') | (block == none + '?')
                | (block == none + ';') | (block == none + '.');
            if (std::uint32_t left = matched_bytes(found); left != 0)
                return i + static_cast<size_t>(std::countr_zero(left));
        }
    }
    for (; i < text.size(); ++i) {
        if (std::ranges::find(marks, text[i]) != marks.end())
            return i;
    }
    return text.size();
}

// Whether a sentence of an entry post times it to a release or a time of day, before the side or
// apart from its sentence (see above), or a note in brackets does ("BUY GOLD (after #NFP) SL ..."):
// entered now, the trade would open before the news it waits for.
bool told_to_wait_for_release(std::string_view text)
{
    // The commonest first: the search stops at the first found, and reads the whole text for each
    // one before it.
    static constexpr std::array<std::string_view, 10> leads = { "AT", "IF", "AFTER", "ONCE", "WHEN", "WAIT", "ENTER",
        "ENTRY", "OPEN", "CLOS" };
    if (!holds_any(text, leads))
        return false;
    for (size_t start = 0; start < text.size();) {
        // Only at a mark may a sentence end.
        size_t end = next_sentence_mark(text, start);
        while (end < text.size() && !ends_sentence(text, end))
            end = next_sentence_mark(text, end + 1);
        if (sentence_waits_for_release(text, start, end))
            return true;
        start = end + 1;
    }
    for (size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        size_t close = open + 1;
        while (close < text.size() && text[close] != ')' && text[close] != '(' && !ends_sentence(text, close))
            ++close;
        if (close < text.size() && text[close] == ')' && sentence_waits_for_release(text, open + 1, close))
            return true;
    }
    return false;
}

// Whether a line that is only a wait for a session's turn, a release or a time of day heads the
// post's instructions under it ("When London opens / Close GOLD", "When NY closes / Move SL to BE"): the
// instruction waits for it as it does with the wait on its own line ("Close GOLD when London
// opens"), and carried out now it would close or move too early.
bool wait_heads_instruction(std::string_view text)
{
    static constexpr std::array<std::string_view, 5> leads = { "AFTER", "ONCE", "WHEN", "WAIT", "AT" };
    if (text.find('\n') == std::string_view::npos)
        return false;
    // Only the post's first line of words: under an instruction a wait may be a remark on it.
    size_t start = 0;
    while (start < text.size() && !is_letter(text[start]))
        ++start;
    start = text.rfind('\n', start) == std::string_view::npos ? 0 : text.rfind('\n', start) + 1;
    size_t end = std::min(text.find('\n', start), text.size());
    bool below = std::any_of(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), [](char c) { return is_letter(c); });
    if (!below)
        return false;
    // A line naming only a later day ("Tomorrow", "On Monday:") puts off what is under it, as the
    // day before an instruction on its own line does ("Tomorrow, close GOLD").
    std::string_view line = text.substr(start, end - start);
    bool day = false;
    bool other_word = any_token(line, [&day](std::string_view token) {
        bool later = contains(later_words, token) || contains(weekdays, token);
        day = day || later;
        return !later && token != "ON";
    });
    if (day && !other_word && std::ranges::none_of(line, is_digit))
        return true;
    // A condition on a target or a price to come ("When TP1 hits", "Once TP1 is hit", "If price
    // reaches 2360") holds what is under it until then. "After TP1 hit" tells of one met already.
    std::string_view opening = word_from(line, static_cast<size_t>(std::ranges::find_if(line, is_letter) - line.begin()));
    if ((opening == "WHEN" || opening == "ONCE" || opening == "IF") && !names_side(line)
        && (std::ranges::any_of(line, is_digit) || any_token(line, [](std::string_view token) { return is_take_profit_label(token); })))
        return true;
    if (std::ranges::none_of(leads, [text](std::string_view lead) { return text.find(lead) != std::string_view::npos; }))
        return false;
    return sentence_waits_for_release(text, start, end) && !names_side(line);
}

ParseOutcome not_a_signal(std::string_view text)
{
    if (promotion_pattern().present(text))
        return Ignored { "promotion or link" };
    if (result_pattern().present(text))
        return Ignored { "result or recap post" };
    return Ignored { "no trading instruction" };
}

bool is_stop_loss_label(std::string_view label)
{
    return label == "SL" || label == "STOPLOSS" || label == "STOPLOS" || label == "STOP";
}

bool is_entry_label(std::string_view label)
{
    return label == "OPEN" || label == "ENTRY" || label == "PRICE" || label == "ENTRIES";
}

// Whether a label takes the profit at its level: "Take profit 2360", "Book profit at 2360", "Taking
// profits at 2360".
bool takes_profit_label(std::string_view label)
{
    static constexpr std::array<std::string_view, 6> leads = {
        "TAKEPROFIT", "BOOKPROFIT", "BOOKINGPROFIT", "TAKINGPROFIT", "SECUREPROFIT", "SECURINGPROFIT",
    };
    return std::ranges::any_of(leads, [label](std::string_view lead) { return label.starts_with(lead); });
}

bool is_take_profit_label(std::string_view label)
{
    return label.starts_with("TP") || label.starts_with("TARGET") || takes_profit_label(label);
}

// Whether an entry token plainly names an instrument, also with a broker suffix ("EURUSD.M").
bool plainly_names_instrument(std::string_view token)
{
    // Most tokens hold no separator: both names are then the token itself, looked up once.
    size_t separator = token.find_first_of(".-_");
    if (separator == std::string_view::npos)
        return names_instrument(token);
    return names_instrument(strip_symbol_separators(token)) || names_instrument(token.substr(0, separator));
}

// plainly_names_instrument, kept for words asked before: a long post asks it of every word after
// its levels, and those repeat ("TP AT 2 TP AT 2 ..."). A word is kept in one of two places by its
// length and its first and last letters, in place of the word kept there before. A short post asks
// too few words for keeping them to pay.
class PlainlyNamed {
public:
    explicit PlainlyNamed(size_t words)
    {
        if (words >= 32)
            m_kept.emplace();
    }

    bool operator()(std::string_view token)
    {
        if (!m_kept || token.empty())
            return plainly_names_instrument(token);
        auto& [words, answers] = *m_kept;
        size_t first = (token.size() + static_cast<unsigned char>(token.front()) * 3 + static_cast<unsigned char>(token.back()) * 5)
            % words.size();
        size_t second = (first + 1) % words.size();
        // Compared inline: both lengths are known only here, and the library's comparison was called.
        auto kept = [token](std::string_view word) { return word.size() == token.size() && same_bytes(word.data(), token); };
        if (kept(words[first]))
            return answers[first];
        if (kept(words[second]))
            return answers[second];
        bool answer = plainly_names_instrument(token);
        size_t slot = words[first].empty() ? first : second;
        words[slot] = token;
        answers[slot] = answer;
        return answer;
    }

private:
    struct Kept {
        // An empty word stands for none: no token asked is empty.
        std::array<std::string_view, 32> words {};
        std::array<bool, 32> answers {};
    };
    std::optional<Kept> m_kept;
};

// An index written with two letters ("US30", "DE40"): an instrument, though an entry symbol only
// when a known one.
bool is_two_letter_index(std::string_view token)
{
    if (token.starts_with("TP") || token.starts_with("SL"))
        return false;
    return token.size() >= 4 && token.size() <= 5 && is_letter(token[0]) && is_letter(token[1])
        && std::all_of(token.begin() + 2, token.end(), is_digit);
}

// Words for the style of a trade ("Scalp", "Swing"), and whether a word qualifies one right after
// it ("Quick scalp", "Fast swing"): neither is a ticker. A ticker before one is the trade's
// ("TSLA scalp").
constexpr std::array<std::string_view, 4> trade_styles = { "SCALP", "SCALPING", "SWING", "INTRADAY" };

bool qualifies_trade_style(std::string_view text, std::string_view word)
{
    static constexpr std::array<std::string_view, 4> qualifiers = { "QUICK", "FAST", "SMALL", "BIG" };
    size_t end = static_cast<size_t>(word.data() - text.data()) + word.size();
    return contains(qualifiers, word) && contains(trade_styles, word_from(text, skip_blanks(text, end)));
}

// Whether a token tells the trade's style, a point ending its sentence or not ("Scalp.").
bool tells_trade_style(std::string_view text, std::string_view token)
{
    std::string_view word = token.substr(0, token.find_last_not_of('.') + 1);
    return contains(trade_styles, word) || qualifies_trade_style(text, word);
}

// Where the words telling a trade's style at `at` end, past a point after them and blanks ("Quick
// scalp. BUY NOW"); `at` when none stands there.
size_t past_trade_style(std::string_view text, size_t at)
{
    size_t end = at;
    for (std::string_view word = word_from(text, at); contains(trade_styles, word) || qualifies_trade_style(text, word);
         word = word_from(text, skip_blanks(text, end)))
        end = skip_blanks(text, end) + word.size();
    if (end == at)
        return at;
    if (end < text.size() && text[end] == '.')
        ++end;
    return skip_blanks(text, end);
}

// Whether `candidate` is written as the label of another candidate: "NASDAQ: TSLA" names the
// exchange of the stock TSLA, not the index, and so does "NASDAQ: $TSLA", the dollar sign marking a
// ticker. A hash does not: "EURUSD: #forex" tags the post.
// Where the value after `candidate` and a colon starts, past a ticker's dollar sign ("NASDAQ:
// $TSLA"); npos without the colon.
size_t value_after_colon(std::string_view text, std::string_view candidate)
{
    size_t colon = skip_blanks(text, static_cast<size_t>(candidate.data() - text.data()) + candidate.size());
    if (colon == text.size() || text[colon] != ':')
        return std::string_view::npos;
    size_t at = skip_blanks(text, colon + 1);
    if (at < text.size() && text[at] == '$')
        ++at;
    return at;
}

bool labels_another_candidate(std::string_view text, const std::vector<std::string_view>& tokens, std::string_view candidate)
{
    size_t at = value_after_colon(text, candidate);
    if (at == std::string_view::npos)
        return false;
    const char* value = text.data() + at;
    auto next = std::ranges::find(tokens, value, &std::string_view::data);
    return next != tokens.end() && is_symbol_candidate(*next) && !tells_trade_style(text, *next);
}

// Stock exchanges a post may name before a ticker.
constexpr std::array<std::string_view, 14> exchanges = { "NASDAQ", "NYSE", "AMEX", "NYSEARCA", "ARCA", "OTC", "LSE",
    "TSX", "ASX", "XETRA", "HKEX", "EURONEXT", "BATS", "CBOE" };

// Whether `candidate` is the ticker an exchange's name and a colon head, the two a sentence of their
// own: "NASDAQ: TSLA. BUY NOW ..." names the stock, where a chat word in an earlier sentence is no
// ticker ("NASDAQ: Good morning. BUY NOW ..." names none). Tickers there have five letters at most,
// and a word of chat, a title or a word of the signal's form is none ("NASDAQ: Alert!", "NASDAQ:
// Scalp.", "NASDAQ: Setup."): the point after it hides it from those lists where it is read.
bool titled_by_exchange(std::string_view text, std::string_view candidate)
{
    std::string_view ticker = candidate.substr(0, candidate.find_last_not_of('.') + 1);
    if (ticker.size() > 5 || !std::ranges::all_of(ticker, is_letter) || !is_symbol_candidate(ticker)
        || contains(chat_in_capitals, ticker))
        return false;
    size_t end = skip_blanks(text, static_cast<size_t>(ticker.data() - text.data()) + ticker.size());
    if (end < text.size() && text[end] != '.' && text[end] != '!' && text[end] != '\n')
        return false;
    size_t colon = static_cast<size_t>(candidate.data() - text.data());
    if (colon > 0 && text[colon - 1] == '$') // "NASDAQ: $TSLA."
        --colon;
    while (colon > 0 && (text[colon - 1] == ' ' || text[colon - 1] == '\t'))
        --colon;
    if (colon == 0 || text[colon - 1] != ':')
        return false;
    std::string_view exchange = word_before(text, colon - 1);
    size_t before = static_cast<size_t>(exchange.data() - text.data());
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
        --before;
    return contains(exchanges, exchange)
        && (before == 0 || text[before - 1] == '\n' || text[before - 1] == '.' || text[before - 1] == '!');
}

// Whether `candidate` is an exchange a colon and a word other than one of a signal's form ("BUY",
// "NOW", "LIMIT", "ENTRY" ...) follow: the exchange heads that word, a ticker or a word of chat
// ("NASDAQ: Hi. BUY NOW ..."), and names no index traded. A word right before the side tells the
// kind of the index's trade ("NASDAQ: Scalp BUY NOW ...", "NASDAQ: Intraday SELL ...").
bool exchange_heads_word(std::string_view text, std::string_view candidate)
{
    size_t at = contains(exchanges, candidate) ? value_after_colon(text, candidate) : std::string_view::npos;
    if (at == std::string_view::npos)
        return false;
    std::string_view word = word_from(text, at);
    return !word.empty() && is_letter(word[0]) && !side_from_word(word) && !contains(non_symbol_words, word)
        && !side_from_word(word_from(text, skip_blanks(text, at + word.size())))
        && !side_from_word(word_from(text, past_trade_style(text, at)));
}

// Words that say how the index named by its exchange is traded, and so are no ticker it lists:
// "BUY NASDAQ CASH NOW", "BUY NASDAQ MKT SL 17950" buy the index.
constexpr std::array<std::string_view, 9> index_contract_words = { "INDEX", "CASH", "CFD", "FUT", "FUTS", "SPOT",
    "MKT", "MINI", "USD" };

// Whether `candidate` names where a ticker trades rather than what is traded: the value of an
// "Exchange:" line, of a "Market:" line unless it plainly names an instrument other than the
// exchange NASDAQ, or a note in brackets after another candidate ("TSLA (NASDAQ)"). Read as the
// instrument, NASDAQ would place the trade on the index.
bool names_a_venue(std::string_view text, std::string_view candidate)
{
    size_t at = static_cast<size_t>(candidate.data() - text.data());
    // An exchange right before a ticker of five letters at most that names no known instrument, the
    // ticker ending its sentence or followed by the side ("NASDAQ TSLA. BUY NOW", "NASDAQ TSLA BUY
    // NOW"), by "now", a price's "@" or a level's label ("BUY NASDAQ TSLA NOW SL 240"): the index
    // would be the wrong trade. A ticker heading a sentence apart is read only after a colon
    // (titled_by_exchange); without one the post names no instrument it can be sure of.
    if (contains(exchanges, candidate)) {
        size_t from = at + candidate.size();
        size_t ticker_at = from;
        while (ticker_at < text.size() && (text[ticker_at] == ' ' || text[ticker_at] == '\t'))
            ++ticker_at;
        size_t ticker_end = ticker_at;
        while (ticker_end < text.size() && is_letter(text[ticker_end]))
            ++ticker_end;
        std::string_view ticker = text.substr(ticker_at, ticker_end - ticker_at);
        size_t after = skip_blanks(text, ticker_end);
        std::string_view next = word_from(text, after);
        if (ticker_at > from && ticker.size() <= 5 && is_symbol_candidate(ticker) && !plainly_names_instrument(ticker)
            && !contains(index_contract_words, ticker)
            && (after == text.size() || text[after] == '.' || text[after] == '!' || text[after] == '\n'
                || text[after] == '@' || side_from_word(next) || contains(now_words, next)
                || is_stop_loss_label(next) || is_take_profit_label(next)))
            return true;
    }
    size_t before = at;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
        --before;
    if (before > 0 && text[before - 1] == ':') {
        std::string_view label = word_before(text, before - 1);
        if (label == "EXCHANGE")
            return true;
        return label == "MARKET" && (candidate == "NASDAQ" || !plainly_names_instrument(candidate));
    }
    size_t after = skip_blanks(text, at + candidate.size());
    return before > 0 && text[before - 1] == '(' && after < text.size() && text[after] == ')'
        && is_symbol_candidate(word_before(text, before - 1));
}

// Whether an exchange heads a ticker in the text, after a colon or right before it ("NASDAQ: TSLA.
// Close half", "NASDAQ TSLA / Move SL to BE"): an instruction there is the ticker's.
bool exchange_heads_ticker(std::string_view text)
{
    std::string_view previous;
    return any_token(text, [&](std::string_view token) {
        bool heads = contains(exchanges, previous) && (names_a_venue(text, previous) || titled_by_exchange(text, token));
        previous = token;
        return heads;
    });
}

// Whether `candidate` opens a note on risk rather than naming an instrument: a percentage or the
// word RISK follows it ("Use 1% risk", "Max risk 2%", "Use 1 percent risk").
bool opens_risk_note(std::string_view text, std::string_view candidate)
{
    size_t at = skip_blanks(text, static_cast<size_t>(candidate.data() - text.data()) + candidate.size());
    if (word_at(text, at, "RISK"))
        return true;
    size_t end = at;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.'))
        ++end;
    return end > at && percent_at(text, skip_blanks(text, end));
}

// Whether `candidate` is the unit of the number before it ("Max risk 2 percent", "Risk 50 USD"):
// a single currency is no instrument a terminal trades.
bool is_unit_of_number(std::string_view text, std::string_view candidate)
{
    static constexpr std::array<std::string_view, 11> units = {
        "PERCENT", "PCT", "USD", "EUR", "GBP", "JPY", "AUD", "CAD", "CHF", "NZD", "USDT",
    };
    if (!contains(units, candidate))
        return false;
    size_t at = static_cast<size_t>(candidate.data() - text.data());
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
        --at;
    return at > 0 && is_digit(text[at - 1]);
}

// Whether a side word and a name stand beside each other on one line ("EURUSD buy", "BUY: GOLD",
// "GOLD 🔥 BUY"): nothing but blanks, colons, dashes and marks outside ASCII between them.
bool side_beside(std::string_view first, std::string_view second)
{
    const char* end = first.data() + first.size();
    std::string_view gap(end, static_cast<size_t>(second.data() - end));
    return std::ranges::all_of(gap, [](char c) {
        return c == ' ' || c == '\t' || c == ':' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
    });
}

// Whether the side is reported running ("GOLD buy running", "BUY GOLD is running"): "running" right
// after the side word, or after the instrument right after it, perhaps after "is" or "still".
bool side_reported_running(const std::vector<std::string_view>& tokens, size_t side_token, std::string_view symbol)
{
    auto beside = [&tokens](size_t k) {
        if (k >= tokens.size())
            return false;
        const char* end = tokens[k - 1].data() + tokens[k - 1].size();
        return std::all_of(end, tokens[k].data(), [](char c) { return c == ' ' || c == '\t'; });
    };
    size_t next = side_token + 1;
    if (beside(next) && tokens[next].data() == symbol.data())
        ++next;
    if (beside(next) && (tokens[next] == "IS" || tokens[next] == "STILL"))
        ++next;
    // A point ending the sentence is read as part of the word: "GOLD BUY RUNNING. SL 2345".
    return beside(next) && (tokens[next] == "RUNNING" || tokens[next] == "RUNNING.");
}

// Whether the trade is reported running after the side with its progress: "... TP 2360 running +50
// pips", "... / Running 80 pips", "running in profit", "(running)", or "Running" on a line of its own.
// "Leave the rest running" or "keep it running" tell what to do with the trade once in, and "EURUSD
// running +50 pips" tells of another trade.
std::string_view bare_word(std::string_view token);
bool levels_reported_running(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    std::string_view symbol)
{
    static constexpr std::array<std::string_view, 6> kept = { "KEEP", "KEEPING", "LEAVE", "LEAVING", "LET", "LETTING" };
    for (size_t k = side_token + 1; k < tokens.size(); ++k) {
        // Only "ACTIVE" and "RUNNING" are asked of, and the bare word is the token's start.
        if (!tokens[k].starts_with('A') && !tokens[k].starts_with('R'))
            continue;
        std::string_view word = bare_word(tokens[k]);
        // "... still active" tells of the trade in, as "still running" does.
        if (word == "ACTIVE" && k > side_token + 1 && bare_word(tokens[k - 1]) == "STILL")
            return true;
        if (word != "RUNNING")
            continue;
        size_t at = static_cast<size_t>(word.data() - text.data());
        // "Keep it running", or another instrument's trade ("... / EURUSD running +50 pips").
        std::string_view before = word_before(text, at);
        if (before == "IS" || before == "STILL")
            before = word_before(text, static_cast<size_t>(before.data() - text.data()));
        if (token_names_instrument(before) && !same_instrument(before, symbol))
            continue;
        bool told = false;
        for (size_t j = k; j > side_token + 1 && j + 3 > k && !told; --j)
            told = contains(kept, bare_word(tokens[j - 1]));
        if (told)
            continue;
        size_t after = skip_blanks(text, at + word.size());
        if (after + 1 < text.size() && text[after] == '+' && is_digit(text[after + 1]))
            return true;
        size_t digits = after;
        while (digits < text.size() && (is_digit(text[digits]) || text[digits] == '.'))
            ++digits;
        std::string_view unit = word_from(text, skip_blanks(text, digits));
        if (digits > after && (unit == "PIPS" || unit == "PIP" || unit == "POINTS" || unit == "PTS"))
            return true;
        if (word_from(text, after) == "IN" && word_from(text, skip_blanks(text, after + 2)) == "PROFIT")
            return true;
        if (at > 0 && text[at - 1] == '(' && after < text.size() && text[after] == ')')
            return true;
        // Alone on a line under the side's, marks aside: only the gaps beside the word are read.
        auto word_character = [](char c) { return is_letter(c) || is_digit(c); };
        size_t back = at;
        while (back > 0 && !word_character(text[back - 1]) && text[back - 1] != '\n')
            --back;
        size_t ahead = at + word.size();
        while (ahead < text.size() && !word_character(text[ahead]) && text[ahead] != '\n')
            ++ahead;
        if (back > 0 && text[back - 1] == '\n' && (ahead == text.size() || text[ahead] == '\n'))
            return true;
    }
    return false;
}

// The entry's instrument. Candidates are searched after the side word, then back from it; the
// first that plainly names an instrument wins, so a label line between the side and the
// instrument ("Time: 14:30", "Use 1% risk") is not taken for it. Without one, a post naming an
// index that cannot be an entry symbol is refused rather than read for another of its words, and
// otherwise the first candidate that is not written as a label ("Pair:") is the symbol, one that
// opens a risk note ("Use 1% risk") only when it follows the side on its line ("SELL AAPL 1% risk")
// or no other is left. An exchange is never the instrument.
std::optional<std::string_view> entry_symbol(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token)
{
    std::vector<std::string_view> candidates;
    PlainlyNamed plainly_named(tokens.size());
    auto admits = [&](std::string_view token) {
        return is_symbol_candidate(token) && !names_a_venue(text, token) && !is_unit_of_number(text, token)
            && !tells_trade_style(text, token);
    };
    // Past a stop's or target's label after the side, a word is a remark under the levels ("BUY NOW
    // SL 1.0820 TP 1.0900 / Good luck"), and before the side, one in an earlier sentence of the
    // side's line is a greeting or a heading ("Good morning. BUY NOW ..."): read as the ticker, they
    // would open a trade of "GOOD" or "MORNING". Only a known instrument is taken there, and before
    // the side a ticker an exchange heads.
    size_t side_at = static_cast<size_t>(tokens[side_token].data() - text.data());
    size_t sentence_start = side_at;
    while (sentence_start > 0 && text[sentence_start - 1] != '\n'
        && !((text[sentence_start - 1] == '.' || text[sentence_start - 1] == '!') && ends_clause(text, sentence_start - 1)))
        --sentence_start;
    bool earlier_sentence = sentence_start > 0 && text[sentence_start - 1] != '\n';
    // The candidates in order, the words after the side and then those back from it, found only as
    // far as asked: the instrument is mostly the first, and a long post holds many more words.
    bool past_levels = false;
    size_t next_ahead = side_token + 1;
    size_t back = side_token;
    auto grow = [&]() {
        while (next_ahead < tokens.size()) {
            std::string_view token = tokens[next_ahead++];
            past_levels = past_levels || is_stop_loss_label(token) || is_take_profit_label(token);
            if ((!past_levels || plainly_named(token)) && admits(token)) {
                candidates.push_back(token);
                return true;
            }
        }
        while (back > 0) {
            std::string_view token = tokens[--back];
            size_t value = std::string_view::npos;
            bool taken = !earlier_sentence || static_cast<size_t>(token.data() - text.data()) >= sentence_start
                || plainly_named(token)
                || titled_by_exchange(text, token) // "NASDAQ: TSLA. BUY NOW"
                || ((value = contains(exchanges, token) ? value_after_colon(text, token) : std::string_view::npos)
                        != std::string_view::npos
                    && past_trade_style(text, value) == side_at); // "NASDAQ: Scalp. BUY NOW"
            if (taken && admits(token)) {
                candidates.push_back(token);
                return true;
            }
        }
        return false;
    };
    // A ticker right after the side on its line ("NASDAQ: BUY AAPL NOW", "NASDAQ: Scalp. SELL TSLA")
    // is what is traded; an exchange named elsewhere is where it is listed, not the index.
    bool ticker_beside_side = false;
    for (size_t i = side_token + 1; i < tokens.size(); ++i) {
        if (contains(non_symbol_words, tokens[i]))
            continue;
        const char* side_end = tokens[side_token].data() + tokens[side_token].size();
        if (!plainly_named(tokens[i]))
            while (next_ahead <= i && grow()) { }
        ticker_beside_side = !plainly_named(tokens[i])
            && std::ranges::find(candidates, tokens[i].data(), &std::string_view::data) != candidates.end()
            && std::string_view(side_end, tokens[i].data()).find('\n') == std::string_view::npos;
        break;
    }
    auto plainly_the_instrument = [&](std::string_view candidate) {
        return plainly_named(candidate) && !labels_another_candidate(text, tokens, candidate)
            && !exchange_heads_word(text, candidate) && !(ticker_beside_side && contains(exchanges, candidate));
    };
    // An instrument written just before the side word ("EURUSD buy, like GBPUSD yesterday") is the
    // entry's: one named after the side is then a remark.
    // Plainly named, the word before the side is taken there whatever sentence it stands in: it is a
    // candidate as it is admitted.
    if (side_token > 0) {
        std::string_view before = tokens[side_token - 1];
        if (side_beside(before, tokens[side_token]) && plainly_the_instrument(before) && admits(before))
            return before;
    }
    for (size_t n = 0; n < candidates.size() || grow(); ++n) {
        if (plainly_the_instrument(candidates[n]))
            return candidates[n];
    }
    if (std::any_of(tokens.begin(), tokens.end(), is_two_letter_index))
        return std::nullopt;
    // The first candidate after the side on the side's own line is the ticker even when its risk
    // follows it ("BUY NVDA 2% risk"); a risk note on a line of its own opens with a word.
    const char* beside_side = nullptr;
    if (!candidates.empty() && candidates.front().data() > tokens[side_token].data()) {
        const char* side_end = tokens[side_token].data() + tokens[side_token].size();
        if (std::string_view(side_end, candidates.front().data()).find('\n') == std::string_view::npos)
            beside_side = candidates.front().data();
    }
    std::optional<std::string_view> risk_note;
    for (std::string_view candidate : candidates) {
        size_t after = skip_blanks(text, static_cast<size_t>(candidate.data() - text.data()) + candidate.size());
        if (after != text.size() && text[after] == ':')
            continue;
        if (!opens_risk_note(text, candidate) || candidate.data() == beside_side)
            return candidate;
        if (!risk_note)
            risk_note = candidate;
    }
    return risk_note;
}

// Where the line holding `at` starts.
size_t line_start(std::string_view text, size_t at)
{
    size_t newline = text.rfind('\n', at);
    return newline == std::string_view::npos ? 0 : newline + 1;
}

// Where the lines holding the places a reading asks about start. The places come in order: each
// answer goes on from the last one, so a long line with many levels on it is not searched back
// over for each.
class LineStarts {
public:
    explicit LineStarts(std::string_view text) : m_text(text) {}

    // Where the line holding `at` starts: after the last line feed at or before `at`.
    size_t of(size_t at)
    {
        size_t end = std::min(at + 1, m_text.size());
        if (end < m_read) {
            m_read = 0;
            m_start = 0;
        }
        for (; m_read < end; ++m_read) {
            if (m_text[m_read] == '\n')
                m_start = m_read + 1;
        }
        return m_start;
    }

private:
    std::string_view m_text;
    size_t m_read = 0; // the places before this one are read
    size_t m_start = 0;
};

// Words that offer a further entry.
constexpr std::array<std::string_view, 9> further_entry_words = {
    "ADD", "RE", "REENTRY", "SECOND", "THIRD", "ANOTHER", "SCALE", "AVERAGE", "DCA",
};

// Whether the words before an "at" price or an entry label offer a further entry ("Re-entry at
// 2345", "Add more at 2335", "2nd entry: 2325"). Only the words after the entry's own side word
// count: before it they head the order itself ("Re-entry BUY GOLD @ 2335"), and a side word after
// it is the further entry's ("BUY LIMIT GOLD SL 2330 TP 2360 / Add another buy at 2335", "SELL LIMIT
// GOLD SL 2360 TP 2330, add a second sell @ 2355"). Asked of a line up to each price or label on
// it, in order: the words of one answer that a longer text holds alike are not read again for the
// next.
class FurtherEntryOffers {
public:
    // `side` is where the entry's side word starts in `text`.
    FurtherEntryOffers(std::string_view text, const char* side) : m_text(text), m_side_word(side) {}

    // Whether text.substr(from, to - from) offers a further entry.
    bool in(size_t from, size_t to)
    {
        if (from != m_from || to < m_to) {
            m_from = m_read = from;
            m_offered = false;
        }
        m_to = to;
        bool offered = m_offered;
        bool cut = false;
        any_token(m_text.substr(m_read, to - m_read), [&](std::string_view token) {
            size_t start = static_cast<size_t>(token.data() - m_text.data());
            size_t end = start + token.size();
            // "2nd" and "3rd" are read as the tokens "ND" and "RD".
            bool ordinal = (token == "ND" || token == "RD") && start > from && is_digit(m_text[start - 1]);
            offered = token.data() != m_side_word
                && (offered || ordinal || contains(further_entry_words, strip_symbol_separators(token)));
            // A word that runs to the end may go on in a longer text: it is read again then.
            if (end < to) {
                m_read = end;
                m_offered = offered;
            } else {
                m_read = start;
                cut = true;
            }
            return false;
        });
        // Every place but the last was let go as no word's start.
        if (!cut && to > m_read + 1)
            m_read = to - 1;
        return offered;
    }

private:
    std::string_view m_text;
    const char* m_side_word;
    size_t m_from = 0;
    size_t m_to = 0;
    // Where to read on from; what was read before holds alike in every longer text.
    size_t m_read = 0;
    bool m_offered = false;
};

// Words that make a level reached a condition rather than a report.
constexpr std::array<std::string_view, 7> hit_conditions = { "IF", "WHEN", "ONCE", "CASE", "UNLESS", "UNTIL", "BEFORE" };

// Labels of the levels a post may report reached.
constexpr std::array<std::string_view, 3> target_labels = { "TP", "TARGET", "PROFIT" };
constexpr std::array<std::string_view, 3> stop_labels = { "SL", "LOSS", "STOPLOSS" };

// A token without the marks after it: "HIT." is "HIT".
std::string_view bare_word(std::string_view token)
{
    // Letters and digits looked up: asked of nearly every token on several passes.
    while (!token.empty() && !word_bytes[static_cast<unsigned char>(token.back())])
        token.remove_suffix(1);
    return token;
}

// Whether a level of one of `labels` is reported reached: "TP1 hit", "TP1 at 2350 hit", "TP 1.0800
// reached", "TP2 was smashed", "SL 2360 hit". "Hit" elsewhere is no report ("TP 2360, we will hit
// it fast", "don't let it hit SL"). `report` is asked of each report, by the tokens of its label and
// of its word ("TP" and "HIT"), until it says yes.
template<typename Report>
bool any_level_reached(std::string_view text, const std::vector<std::string_view>& tokens,
    std::span<const std::string_view> labels, Report report)
{
    static constexpr std::array<std::string_view, 7> between = { "AT", "IS", "WAS", "HAS", "BEEN", "GOT", "JUST" };
    for (size_t k = 1; k < tokens.size(); ++k) {
        std::string_view word = bare_word(tokens[k]);
        if (word != "HIT" && word != "REACHED" && word != "SMASHED")
            continue;
        size_t label = k - 1;
        while (label > 0 && contains(between, bare_word(tokens[label])))
            --label;
        std::string_view name = bare_word(tokens[label]);
        while (!name.empty() && is_digit(name.back()))
            name.remove_suffix(1);
        if (std::ranges::find(labels, name) == labels.end())
            continue;
        // A level reached on a condition ("Re-enter at 2335 if SL hit", "when SL is hit") is
        // none reported.
        if (contains(hit_conditions, word_before(text, static_cast<size_t>(tokens[label].data() - text.data()))))
            continue;
        // Only the label's price, marks and the words above may stand between, all on one line.
        size_t from = static_cast<size_t>(tokens[label].data() - text.data()) + tokens[label].size();
        size_t to = static_cast<size_t>(tokens[k].data() - text.data());
        std::string_view gap = text.substr(from, to - from);
        size_t letters = static_cast<size_t>(std::count_if(gap.begin(), gap.end(), is_letter));
        size_t allowed = 0;
        for (size_t j = label + 1; j < k; ++j)
            allowed += tokens[j].size();
        if (gap.find('\n') == std::string_view::npos && letters <= allowed && report(label, k))
            return true;
    }
    return false;
}

bool reports_target_reached(std::string_view text, const std::vector<std::string_view>& tokens)
{
    return any_level_reached(text, tokens, target_labels, [](size_t, size_t) { return true; });
}

// Whether the words of a report put it in the past: right before its label ("Previous TP 2360
// hit", "Yesterday's TP 2360 hit") or right after its word in its sentence ("TP 2360 hit
// yesterday", "TP1: 2360 hit last time", "... hit 2 days ago", "... hit on the previous trade"). A
// past word further on ("TP 2320 reached, last one for today") or in another sentence ("Posted 2
// hours ago") tells nothing of the report.
bool report_put_in_past(std::string_view text, const std::vector<std::string_view>& tokens, size_t label, size_t word)
{
    static constexpr std::array<std::string_view, 3> past = { "YESTERDAY", "EARLIER", "PREVIOUSLY" };
    static constexpr std::array<std::string_view, 4> before = { "LAST", "PREVIOUS", "YESTERDAY", "EARLIER" };
    if (label > 0 && contains(before, bare_word(tokens[label - 1]))) {
        size_t from = static_cast<size_t>(tokens[label - 1].data() - text.data());
        size_t to = static_cast<size_t>(tokens[label].data() - text.data());
        if (text.substr(from, to - from).find('\n') == std::string_view::npos)
            return true;
    }
    static constexpr std::array<std::string_view, 4> times = { "TIME", "WEEK", "NIGHT", "SESSION" };
    static constexpr std::array<std::string_view, 6> units = { "DAY", "DAYS", "HOUR", "HOURS", "WEEK", "WEEKS" };
    static constexpr std::array<std::string_view, 3> joining = { "AT", "ON", "THE" };
    size_t end = sentence_around(text, static_cast<size_t>(tokens[word].data() - text.data())).second;
    auto next = [&](size_t i) {
        return i + 1 < tokens.size() && static_cast<size_t>(tokens[i + 1].data() - text.data()) < end
            ? bare_word(tokens[i + 1])
            : std::string_view();
    };
    bool joined = false;
    for (size_t i = word + 1; i < tokens.size(); ++i) {
        if (static_cast<size_t>(tokens[i].data() - text.data()) >= end)
            return false;
        std::string_view token = bare_word(tokens[i]);
        if (contains(joining, token)) {
            joined = true;
            continue;
        }
        if (contains(past, token))
            return true;
        if (token == "LAST" || token == "PREVIOUS")
            return contains(times, next(i)) || joined;
        return contains(units, token) && next(i) == "AGO";
    }
    return false;
}

// Whether a question mark ends the report whose last token is `token` ("SL hit? Re-enter",
// "Stopped out? We go again"): asked, it is a condition rather than a report.
bool report_asked(std::string_view text, std::string_view token)
{
    size_t at = static_cast<size_t>(token.data() - text.data()) + bare_word(token).size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at < text.size() && text[at] == '?';
}

// Whether the report at token `report` names an instrument other than `symbol`, a few words before
// it in its sentence or right after it ("EURUSD SL hit", "SL hit on EURUSD", "Stopped out of EURUSD
// ❌" beside a gold entry): the report is that trade's. One named further on ("stopped out, GU
// running") is not. The reach is bounded: a post of many reports reads each in constant time.
bool report_of_other_instrument(std::string_view text, const std::vector<std::string_view>& tokens,
    size_t report, std::string_view symbol)
{
    static constexpr std::array<std::string_view, 4> joining = { "ON", "OF", "IN", "FOR" };
    constexpr size_t reach = 6;
    auto parted = [&](size_t k) { // whether a sentence ends between tokens k and k + 1
        size_t from = static_cast<size_t>(tokens[k].data() - text.data()) + tokens[k].size();
        size_t to = static_cast<size_t>(tokens[k + 1].data() - text.data());
        for (size_t i = from > 0 ? from - 1 : from; i < to; ++i) {
            char c = text[i];
            if (c == '\n' || c == '!' || c == '?' || c == ';' || (c == '.' && ends_clause(text, i)))
                return true;
        }
        return false;
    };
    auto other = [&](std::string_view token) {
        std::string name = strip_symbol_separators(bare_word(token));
        // Where a ticker trades is no other trade ("NASDAQ TSLA BUY ... TP 260 hit?").
        return !name.empty() && std::ranges::none_of(name, is_digit) && names_instrument(name)
            && !same_instrument(name, symbol) && !names_a_venue(text, token);
    };
    for (size_t k = report; k > 0 && report - k < reach && !parted(k - 1); --k) {
        if (other(tokens[k - 1]))
            return true;
    }
    for (size_t k = report; k + 2 < tokens.size() && k - report < 3 && !parted(k); ++k) {
        if (contains(joining, bare_word(tokens[k + 1])) && !parted(k + 1) && other(tokens[k + 2]))
            return true;
    }
    return false;
}

// Whether a gain is reported after the side as booked ("... TP 2360 ✅ +200 pips", "... / Booked +200
// pips", "... Banked 200 pips"): the post recaps a trade done. A gain in brackets or after a level
// ("TP 2360 (+200 pips)", "TP 2360 +200 pips") is the target's potential, and one of another
// instrument ("EURUSD ✅ +120 pips") that trade's. Only pip or point counts are read.
bool levels_reported_booked(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    std::string_view symbol)
{
    static constexpr std::array<std::string_view, 4> units = { "PIPS", "PIP", "POINTS", "PTS" };
    static constexpr std::array<std::string_view, 3> booked = { "BOOKED", "BANKED", "SECURED" };
    for (size_t k = side_token + 1; k < tokens.size(); ++k) {
        // Each unit opens with a P, and the bare word is the token's start.
        if (!tokens[k].starts_with('P') || !contains(units, bare_word(tokens[k])))
            continue;
        size_t at = static_cast<size_t>(tokens[k].data() - text.data());
        while (at > 0 && text[at - 1] == ' ')
            --at;
        size_t digits = at;
        while (digits > 0 && (is_digit(text[digits - 1]) || text[digits - 1] == '.'))
            --digits;
        if (digits == at)
            continue;
        if (digits > 0 && text[digits - 1] == '+')
            --digits;
        while (digits > 0 && text[digits - 1] == ' ')
            --digits;
        if ((text.substr(0, digits).ends_with("\xE2\x9C\x85") || contains(booked, word_before(text, digits)))
            && !report_of_other_instrument(text, tokens, k, symbol))
            return true;
    }
    return false;
}

// Whether the trade is reported stopped out after the token `after` ("stopped out", "Got stopped
// out ❌"). Said as a condition, a question, a warning or a saying ("If stopped out, re-enter",
// "Stopped out? We go again", "so you don't get stopped out", "Getting stopped out is part of
// trading") it is none; before the side it is an earlier trade's, as a stop reported hit there is.
bool reports_stopped_out(
    std::string_view text, const std::vector<std::string_view>& tokens, size_t after, std::string_view symbol)
{
    static constexpr std::array<std::string_view, 7> warnings = { "GET", "GETTING", "BE", "BEING", "NOT", "T",
        "NEVER" };
    for (size_t k = after + 1; k < tokens.size(); ++k) {
        // Both readings need "STOPPED" at the token's start.
        if (!tokens[k].starts_with("STOPPED"))
            continue;
        // "Stopped" with nothing but marks after it ends the post as "stopped out" would ("... TP
        // 2360 stopped ❌").
        bool last = k + 1 == tokens.size() && bare_word(tokens[k]) == "STOPPED"
            && std::none_of(tokens[k].end(), text.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '?'; });
        if (!last
            && (k + 1 == tokens.size() || tokens[k] != "STOPPED" || !tokens[k + 1].starts_with("OUT")
                || (tokens[k + 1].size() > 3 && is_letter(tokens[k + 1][3])) || report_asked(text, tokens[k + 1])))
            continue;
        if (report_of_other_instrument(text, tokens, k, symbol))
            continue;
        std::string_view before = word_before(text, static_cast<size_t>(tokens[k].data() - text.data()));
        // "Never got stopped out", "wasn't stopped out": denied over the verb before it.
        static constexpr std::array<std::string_view, 4> verbs = { "GOT", "WAS", "WERE", "BEEN" };
        if (contains(verbs, before)
            && contains(warnings, word_before(text, static_cast<size_t>(before.data() - text.data()))))
            continue;
        if (!contains(hit_conditions, before) && !contains(warnings, before))
            return true;
    }
    return false;
}

// Shares right before a close ("half closed", "partially closed"): they tell how much of the trade
// is over, whatever follows but another instrument.
constexpr std::array<std::string_view, 3> closed_shares = { "HALF", "PARTIAL", "PARTIALLY" };

// Whether the words right after a close at `at` name another instrument than `symbol` ("half closed
// EURUSD", "half closed on my EURUSD"): the close is that one's.
bool closed_names_other_instrument(std::string_view text, size_t at, std::string_view symbol)
{
    static constexpr std::array<std::string_view, 6> joining = { "ON", "OF", "MY", "THE", "OUR", "FOR" };
    for (int words = 0; words < 3; ++words) {
        at = skip_blanks(text, at);
        size_t end = at;
        while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]) || text[end] == '.' || text[end] == '_'))
            ++end;
        std::string_view word = text.substr(at, end - at);
        if (!contains(joining, word))
            return !word.empty() && names_other_instrument(word, symbol);
        at = end;
    }
    return false;
}

// Whether "cancelled" at `at` is said of the entry of `symbol`: right after its levels or a mark
// ("TP 2360 cancelled", "- CANCELLED", "❌ Canceled"), or after words naming the setup or the
// instrument itself ("Signal cancelled", "GOLD buy limit cancelled"). Said of anything else
// ("EURUSD cancelled", "Webinar cancelled") it is no report on this entry.
bool cancel_said_of_entry(std::string_view text, size_t at, std::string_view symbol)
{
    static constexpr std::array<std::string_view, 16> setup_words = { "SIGNAL", "SETUP", "TRADE", "ORDER", "ENTRY",
        "POSITION", "IS", "HAS", "BEEN", "THIS", "THE", "IT", "LIMIT", "STOP", "BUY", "SELL" };
    bool closed = text.substr(at).starts_with("CLOSED");
    constexpr int reach = 6;
    for (int words = 0; words < reach; ++words) {
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
            --at;
        if (at == 0 || !is_letter(text[at - 1]))
            return true;
        size_t start = at;
        while (start > 0 && (is_letter(text[start - 1]) || is_digit(text[start - 1]) || text[start - 1] == '.'
                                || text[start - 1] == '_'))
            --start;
        std::string_view word = text.substr(start, at - start);
        if (!contains(setup_words, word) && !(closed && words == 0 && contains(closed_shares, word))
            && !same_instrument(strip_symbol_separators(word), symbol))
            return false;
        at = start;
    }
    return false;
}

// Whether a question mark ends the clause of the cancel at token `k` right after it, or after the
// word after it when the cancel opens its sentence or follows a price ("Cancelled?", "Cancelled
// plans? no way", "TP 2360 Cancelled plans? no way"): the cancel is asked, not reported. "Signal
// cancelled, any questions?" reports it.
bool cancel_asked(std::string_view text, const std::vector<std::string_view>& tokens, size_t k)
{
    size_t before = static_cast<size_t>(tokens[k].data() - text.data());
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
        --before;
    char mark = before > 0 ? text[before - 1] : '\n';
    // Right after the entry's levels it opens a phrase as after a line break.
    bool opens = mark == '\n' || mark == '!' || mark == '?' || (mark == '.' && ends_clause(text, before - 1))
        || is_digit(mark);
    size_t reach = opens ? 2 : 1;
    for (size_t j = k; j < tokens.size() && j - k < reach; ++j) {
        // A token may end in a point ("CANCELLED."): its marks are read here.
        size_t from = static_cast<size_t>(tokens[j].data() - text.data()) + bare_word(tokens[j]).size();
        size_t to = j + 1 < tokens.size() ? static_cast<size_t>(tokens[j + 1].data() - text.data()) : text.size();
        for (size_t i = from; i < to; ++i) {
            if (text[i] == '?')
                return true;
            if (text[i] == '\n' || ends_clause(text, i))
                return false;
        }
    }
    return false;
}

constexpr std::array<std::string_view, 2> cancelled_words = { "CANCELLED", "CANCELED" };

// Whether "in" at `at` tells how a trade ended ("closed in profit", "closed in loss"), not when or
// where it will.
bool result_follows(std::string_view text, size_t at)
{
    static constexpr std::array<std::string_view, 5> results = { "PROFIT", "PROFITS", "LOSS", "GREEN", "RED" };
    return word_from(text, at) == "IN" && contains(results, word_from(text, skip_blanks(text, at + 2)));
}

// Whether the post reports its setup cancelled ("BUY GOLD ... cancelled", "Signal cancelled: BUY
// GOLD ..."), or ended by another of `words`. A cancel said to come ("will be cancelled if not
// triggered", "Cancelled if not triggered by 18:00"), denied ("not cancelled"), asked ("Cancelled?")
// or said of something else ("EURUSD signal cancelled", "Live stream cancelled") reports nothing.
template <size_t N = cancelled_words.size()>
bool reports_cancelled(std::string_view text, const std::vector<std::string_view>& tokens, std::string_view symbol,
    const std::array<std::string_view, N>& words = cancelled_words)
{
    static constexpr std::array<std::string_view, 5> before = { "BE", "NOT", "NEVER", "T", "GET" };
    // "Cancelled above 2350" ties the cancel to a price the market may reach, as "if" does.
    static constexpr std::array<std::string_view, 10> after = { "IF", "UNLESS", "WHEN", "ONCE", "AFTER", "BEFORE",
        "BY", "IN", "ABOVE", "BELOW" };
    // Words earlier in its sentence that make it a condition's outcome ("If not triggered by 18:00,
    // cancelled", "otherwise cancelled"); a few words back are read.
    static constexpr std::array<std::string_view, 6> conditions = { "IF", "UNLESS", "WHEN", "ONCE", "OTHERWISE", "ELSE" };
    constexpr size_t reach = 12;
    auto ends_sentence = [&text](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (text[i] == '\n' || text[i] == '!' || text[i] == '?' || (text[i] == '.' && ends_clause(text, i)))
                return true;
        }
        return false;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        std::string_view token = tokens[k];
        while (!token.empty() && !is_letter(token.back()))
            token.remove_suffix(1);
        if (!contains(words, token))
            continue;
        size_t at = static_cast<size_t>(token.data() - text.data());
        size_t next = skip_blanks(text, at + token.size());
        if (contains(before, word_before(text, at)) || (contains(after, word_from(text, next)) && !result_follows(text, next))
            || cancel_asked(text, tokens, k))
            continue;
        bool conditioned = false;
        for (size_t j = k; j > 0 && k - j < reach && !conditioned; --j) {
            if (ends_sentence(static_cast<size_t>(tokens[j - 1].data() - text.data()) + tokens[j - 1].size(),
                    static_cast<size_t>(tokens[j].data() - text.data())))
                break;
            conditioned = contains(conditions, tokens[j - 1]);
        }
        if (!conditioned && cancel_said_of_entry(text, at, symbol))
            return true;
    }
    return false;
}

// Words that tell a stop or target: after a report, levels told there are another instruction's
// ("... TP hit / Set SL 2345", "... cancelled / EURUSD Set SL 1.0850").
constexpr std::array<std::string_view, 6> level_words = { "SET", "TP", "SL", "STOP", "TARGET", "STOPLOSS" };

// A token's word without the number after it: "TP1" is "TP".
std::string_view unnumbered(std::string_view token)
{
    std::string_view word = bare_word(token);
    while (!word.empty() && is_digit(word.back()))
        word.remove_suffix(1);
    return word;
}

// Whether a setup whose levels end at `levels_end` is reported ended right after them, past only
// labels of levels and words naming the setup: "GOLD Set SL 2330 TP 2360 cancelled", "XAUUSD Set SL
// 2330 TP 2360 - stopped out ❌", "... Set TP 2360 / Signal cancelled", "... TP 2360 expired". A
// report after any other word ("Set SL 2345 on GOLD, EURUSD stopped out") is not this setup's, nor
// is one right after a label, which ends that level only ("GOLD Set SL 2345 TP2 cancelled").
bool setup_reported_ended(
    std::string_view text, const std::vector<std::string_view>& tokens, size_t levels_end, std::string_view symbol)
{
    static constexpr std::array<std::string_view, 22> passed = { "SET", "TP", "SL", "TARGET", "STOP", "LOSS",
        "STOPLOSS", "TAKE", "PROFIT", "TO", "AT", "SIGNAL", "SETUP", "TRADE", "ORDER", "ENTRY", "THIS", "IS", "HAS",
        "BEEN", "WAS", "GOT" };
    size_t k = static_cast<size_t>(std::ranges::find_if(tokens, [&](std::string_view token) {
        return token.data() >= text.data() + levels_end;
    }) - tokens.begin());
    auto name = [&tokens](size_t at) { return unnumbered(tokens[at]); };
    size_t first = k;
    while (k < tokens.size() && contains(passed, name(k)))
        ++k;
    if (k == tokens.size())
        return false;
    // Its stop reported hit, or its one target, at the post's end ("... Set SL 2330 SL hit", "... Set
    // SL 2330 TP hit ✅", "... TP 2360 hit"), ends the trade; a numbered target reached ("TP1 hit") may
    // leave it running, and words after the report may tell whose it is ("SL hit on EURUSD"). The
    // set level's own label counts ("... Set SL 2330 TP 2360 hit").
    static constexpr std::array<std::string_view, 3> reached = { "HIT", "REACHED", "SMASHED" };
    if (k > 0 && k + 1 == tokens.size() && contains(reached, name(k)) && !report_asked(text, tokens[k])) {
        std::string_view label = bare_word(tokens[k - 1]);
        if (contains(stop_labels, label) || label == "STOP" || label == "TP" || label == "TARGET")
            return true;
    }
    if (k > first && contains(level_words, name(k - 1))) {
        size_t from = static_cast<size_t>(tokens[k - 1].data() - text.data()) + tokens[k - 1].size();
        size_t to = static_cast<size_t>(tokens[k].data() - text.data());
        if (std::none_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to), is_digit))
            return false;
    }
    for (size_t later = k + 1; later < tokens.size(); ++later) {
        if (contains(level_words, name(later)))
            return false;
    }
    // A setup expired or no longer valid is called off as a cancelled one is.
    static constexpr std::array<std::string_view, 6> ended = { "CANCELLED", "CANCELED", "EXPIRED", "INVALID",
        "INVALIDATED", "VOID" };
    if (contains(ended, name(k)))
        return reports_cancelled(
            text, std::vector<std::string_view>(tokens.begin() + static_cast<std::ptrdiff_t>(k), tokens.end()), {}, ended);
    // One reported closed ("GOLD Set SL 2330 Set TP 2360 - closed") is over, as reported stopped out:
    // no running trade's levels are set. Closed in part ("... closed half", "closed 50%", "(50%
    // closed)", "closed a portion") it runs on.
    if (name(k) == "CLOSED") {
        static constexpr std::array<std::string_view, 1> closed = { "CLOSED" };
        static constexpr std::array<std::string_view, 13> shares = { "HALF", "PART", "PARTIAL", "PARTIALLY", "SOME",
            "A", "ONE", "TWO", "THREE", "THIRD", "QUARTER", "FIRST", "PORTION" };
        size_t at = static_cast<size_t>(tokens[k].data() - text.data());
        size_t before = k > first ? static_cast<size_t>(tokens[k - 1].data() - text.data()) + tokens[k - 1].size() : levels_end;
        size_t after = skip_blanks(text, at + tokens[k].size());
        if ((after < text.size() && is_digit(text[after])) || contains(shares, word_from(text, after))
            || (before < at && std::any_of(text.begin() + static_cast<std::ptrdiff_t>(before), text.begin() + static_cast<std::ptrdiff_t>(at), is_digit)))
            return false;
        return reports_cancelled(
            text, std::vector<std::string_view>(tokens.begin() + static_cast<std::ptrdiff_t>(k), tokens.end()), {}, closed);
    }
    return name(k) == "STOPPED" && k > 0 && reports_stopped_out(text, tokens, k - 1, symbol);
}

// Words that put a report in the past: "TP1 hit at 2360 last time".
constexpr std::array<std::string_view, 6> past_words = { "LAST", "YESTERDAY", "PREVIOUS", "PREVIOUSLY", "EARLIER",
    "AGO" };

bool names_the_past(const std::vector<std::string_view>& tokens)
{
    return std::ranges::any_of(tokens, [](std::string_view token) {
        while (!token.empty() && !is_letter(token.back()))
            token.remove_suffix(1);
        return contains(past_words, token);
    });
}

// Whether a word of the past heads the line of the report whose label is token `label`, after the
// side: "BUY GOLD ... / Last trade: SL hit", "Previous signal - SL hit ❌". One on the side's line
// before the side ("Yesterday's signal: SELL GOLD ... SL hit") leaves the report the entry's.
bool past_heads_report(std::string_view text, const std::vector<std::string_view>& tokens, size_t side, size_t label)
{
    constexpr size_t reach = 6;
    for (size_t k = label; k > side + 1 && label - k < reach; --k) {
        size_t from = static_cast<size_t>(tokens[k - 1].data() - text.data()) + tokens[k - 1].size();
        size_t to = static_cast<size_t>(tokens[k].data() - text.data());
        if (text.substr(from, to - from).find('\n') != std::string_view::npos)
            return false;
        if (contains(past_words, bare_word(tokens[k - 1])))
            return true;
    }
    return false;
}

constexpr std::string_view holds_entry_and_change = "message holds a new entry and a change to an open trade's stop or target";

constexpr std::string_view unclear_target = "take profit is unclear";

// Words that report a level reached, or a trade ended, at the price after them.
constexpr std::array<std::string_view, 7> reached_words = { "HIT", "REACHED", "SMASHED", "TOUCHED", "TAKEN", "CLOSED",
    "STOPPED" };
// Words that tell where the market stands now, or where a trade was made, at the price after them
// ("price now at 2352", "currently at 2350", "Gold trading at 2355", "we bought at 2335").
constexpr std::array<std::string_view, 9> standing_words = { "NOW", "CURRENTLY", "TRADING", "TRADES", "BOUGHT",
    "SOLD", "ENTERED", "FILLED", "OPENED" };

// Where the first digit after a level's label stands, from `from` on its line, before the next
// label or a word of `ends`; npos where there is none. Each search ends at the next label at the
// latest, so a long run of labels is read once.
size_t number_after_label(std::string_view text, size_t from, std::span<const std::string_view> ends = {})
{
    static constexpr std::array<std::string_view, 13> next_labels = { "TP", "TARGET", "TAKE", "ENTRY", "PRICE", "OPEN",
        "BUY", "SELL", "SL", "STOPLOSS", "STOPLOS", "STOP", "LOSS" };
    for (size_t at = from; at < text.size() && text[at] != '\n'; ++at) {
        if (is_digit(text[at]))
            return at;
        if (is_letter(text[at]) && (at == 0 || !is_letter(text[at - 1]))) {
            std::string_view word = word_from(text, at);
            if (contains(next_labels, word) || (word.starts_with("TP") && word.size() <= 3)
                || std::ranges::find(ends, word) != ends.end())
                return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// Whether a "STOP" after the side opens a line of its own with a price after it, a colon or a dash
// between: "EURUSD SELL\nStop: 1.0880" labels the stop loss, as "SL: 1.0880" there does. "SELL STOP
// EURUSD @ 1.0880", and "STOP" alone or before "@" on its line, name a stop order.
bool stop_heads_line_with_price(std::string_view text, size_t stop_at)
{
    size_t start = stop_at;
    while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t' || text[start - 1] == '\r'))
        --start;
    if (start == 0 || text[start - 1] != '\n')
        return false;
    auto blanks = [&text](size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        return at;
    };
    size_t at = blanks(stop_at + word_from(text, stop_at).size());
    if (at < text.size() && (text[at] == ':' || text[at] == '=' || text[at] == '-'))
        at = blanks(at + 1);
    return at < text.size() && is_digit(text[at]);
}

// Whether a stop label stands with a number after it on its line, before the next label: "SL ->
// 2330", "SL below 2330", "SL-> 2330", "SELL SL GOLD 2350", or the entry right after it ("SL BE",
// "SL: entry"). A stop order's word ("BUY STOP 2340")
// and a trailing stop's distance are no stop loss.
bool gives_unread_stop(std::string_view text, const std::vector<std::string_view>& tokens)
{
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Each label opens with an S or an L, and so does the token: its first letter stays in the
        // view. Most words go without a look.
        if (!tokens[i].starts_with('S') && !tokens[i].starts_with('L'))
            continue;
        Unseparated unseparated(tokens[i]);
        std::string_view token = unseparated.view();
        std::string_view before = i > 0 ? tokens[i - 1] : std::string_view {};
        bool label = token == "SL" || token == "STOPLOSS" || token == "STOPLOS" || token == "STOP"
            || (token == "LOSS" && before == "STOP");
        if (!label)
            continue;
        // Only "STOP" right after a side is an order's kind: "SELL SL", "SELL STOP-LOSS" label a stop.
        size_t at = static_cast<size_t>(tokens[i].data() - text.data());
        if (((before == "BUY" || before == "SELL") && token == "STOP" && !stop_heads_line_with_price(text, at))
            || before == "TRAILING" || before == "TRAIL")
            continue;
        size_t from = at + tokens[i].size();
        if (number_after_label(text, from) != std::string_view::npos)
            return true;
        // So is the entry's own price for the stop ("SL BE", "SL: entry"): opened without it, the
        // trade ran with no stop at all.
        size_t next = skip_blanks(text, from);
        if (next < text.size() && (text[next] == ':' || text[next] == '=' || text[next] == '-'))
            next = skip_blanks(text, next + 1);
        // One moved there later ("SL BE after TP1") is a plan for the trade.
        std::string_view word = word_from(text, next);
        static constexpr std::array<std::string_view, 6> later = { "AFTER", "AT", "WHEN", "ONCE", "ON", "IF" };
        if ((word == "BE" || word == "ENTRY" || word == "BREAKEVEN")
            && !contains(later, word_from(text, skip_blanks(text, next + word.size()))))
            return true;
    }
    return false;
}

// Whether a target label stands with a number after it on its line, before the next label, that
// no reading took: "TP -> 2360", "Target is 2360", "Take profit to 2360". One reported reached
// ("TP1 hit 2360", "TP is 2360 hit") is a result, not a target given.
bool gives_unread_target(std::string_view text, const std::vector<std::string_view>& tokens)
{
    static constexpr std::array<std::string_view, 5> results = { "HIT", "REACHED", "TOUCHED", "TAKEN", "SMASHED" };
    for (size_t i = 0; i < tokens.size(); ++i) {
        Unseparated unseparated(tokens[i]);
        std::string_view token = unseparated.view();
        std::string_view before = i > 0 ? tokens[i - 1] : std::string_view {};
        bool indexed = token.size() == 3 && token.starts_with("TP") && is_digit(token[2]);
        bool label = token == "TP" || token == "TPS" || indexed || token == "TARGET" || token == "TARGETS"
            || token == "TAKEPROFIT" || ((token == "PROFIT" || token == "PROFITS") && before == "TAKE");
        if (!label)
            continue;
        size_t from = static_cast<size_t>(tokens[i].data() - text.data()) + tokens[i].size();
        size_t at = number_after_label(text, from, results);
        if (at != std::string_view::npos && !reported_hit(text, number_end(text, at)))
            return true;
    }
    return false;
}

// Whether the line holding a level's phrase puts something off ("SL to 2345 after TP1"): the level
// may be a later move as well as the entry's own.
bool line_puts_off(std::string_view text, size_t from, size_t to)
{
    size_t line = line_start(text, from);
    size_t line_end = std::min(text.find('\n', to), text.size());
    return holds_condition(text.substr(line, line_end - line));
}

// Whether a number stands on its own between `from` and `end`, as an entry's price does beside its
// side word ("BUY GOLD 2340 SL to 2330 TP to 2360"): not part of a word ("US30"), a time or a
// percentage.
bool price_between(std::string_view text, size_t from, size_t end)
{
    // Digits are looked for only up to `end`: a span read is not read past.
    std::string_view head = text.substr(0, end);
    for (size_t at = next_digit(head, from); at < end; at = next_digit(head, number_end(text, at))) {
        char before = at > 0 ? text[at - 1] : ' ';
        bool in_word = is_letter(before) || before == '.' || before == ',' || before == '/';
        if (!in_word && !is_clock(text, at) && !percent_at(text, skip_blanks(text, number_end(text, at))))
            return true;
    }
    return false;
}

bool price_before(std::string_view text, size_t end) { return price_between(text, 0, end); }

// Words that tie an entry to the price reaching a level ("if price reaches 2340", "when price hits
// 1.0880", "once it breaks 2350", "wait for 2340"), and moves of the price it waits for "on" or
// "after" ("on retest of 2350", "on a pullback to 2340", "after breakout above 2350", "on dips", "on
// rallies", "on rejection"). A price "above" or "below" ("over", "under") right after the side or the
// instrument ("BUY GOLD above 2345", "SELL GOLD under 2340") or a close past it ("on close above
// 2350") is one the entry waits for too: a stop order's or a limit's, as the market stands; so is a
// price to hold ("If 2340 holds buy gold", "Buy gold if 2340 holds").
constexpr std::array<std::string_view, 3> price_condition_leads = { "IF", "WHEN", "ONCE" };
constexpr std::array<std::string_view, 13> awaited_moves = { "RETEST", "PULLBACK", "BREAK", "BREAKOUT", "BREAKDOWN",
    "RETRACE", "RETRACEMENT", "DIP", "DIPS", "RALLY", "RALLIES", "BOUNCE", "REJECTION" };
// Words between such a condition and the side it is for ("Wait for 2340 then buy", "If price
// breaks 2350 we buy").
constexpr std::array<std::string_view, 6> awaited_entry_fillers = { "THEN", "TO", "WE", "WILL", "AND", "GO" };
// Words after the price that end the condition, as its levels do ("if 2340 holds").
constexpr std::array<std::string_view, 2> awaited_holds = { "HOLD", "HOLDS" };
// How many words such a condition and what it waits for may take ("if the price comes back down to
// 2340"); a longer run of words is no condition of the entry, and is not read.
constexpr size_t awaited_reach = 10;

// Whether a market entry waits for the price to reach a level, in the clause of its side word or
// in the one right before it: "Wait for 2340 to buy GOLD", "Buy GOLD if price reaches 2340", "If
// price breaks 2350, BUY GOLD", "Sell GOLD on retest of 2350". A condition on a target ("Once TP1
// is hit move SL to BE"), on a time, on the reader ("If you missed it, BUY GOLD"), one of an
// instruction ("if price drops to 2335 add more") or after a word for now ("BUY GOLD NOW if price
// holds 2330") is none. Only a few words next to the side word are read, each once.
bool waits_for_price(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token)
{
    auto at_of = [&](size_t k) { return static_cast<size_t>(tokens[k].data() - text.data()); };
    auto end_of = [&](size_t k) { return at_of(k) + tokens[k].size(); };
    auto word = [&](size_t k) { return bare_word(tokens[k]); };
    auto parted = [&](size_t k) {
        for (size_t i = end_of(k - 1); i < at_of(k); ++i) {
            if (text[i] == '\n' || ends_clause(text, i))
                return true;
        }
        return false;
    };
    auto is_level = [](std::string_view w) {
        return w.starts_with("TP") || w.starts_with("TARGET") || w == "SL" || w == "STOP" || w == "STOPLOSS"
            || w == "LOSS" || w == "TAKE" || w == "PROFIT" || w == "ENTRY";
    };
    auto ends_condition = [&](std::string_view w) {
        return is_level(w) || side_from_word(w) || contains(instruction_words, w) || contains(further_entry_words, w)
            || contains(now_words, w);
    };
    auto after_close = [&](size_t k) {
        size_t at = at_of(k);
        while (at > 0 && text[at - 1] == ' ')
            --at;
        return (at > 0 && text[at - 1] == '~') || word_before(text, at_of(k)) == "CLOSES";
    };
    // The token that opens a condition whose last lead word is token `k`, and whether the
    // condition needs a price after it (a move of the price waited for does not); or none.
    auto condition_at = [&](size_t k) -> std::optional<std::pair<size_t, bool>> {
        std::string_view w = word(k);
        if (contains(price_condition_leads, w))
            return std::pair { k, true };
        // "Above" or "below" right after the side, the instrument, "entry" or a candle's close ("on
        // close above 2350", the close written over as where the price stands), or opening a clause.
        if ((w == "ABOVE" || w == "BELOW" || w == "OVER" || w == "UNDER")
            && (k == 0 || parted(k) || side_from_word(word(k - 1)) || token_names_instrument(word(k - 1))
                || word(k - 1) == "ENTRY" || after_close(k)))
            return std::pair { k, true };
        if (w == "FOR" && k > 0 && word(k - 1) == "WAIT")
            return std::pair { k - 1, true };
        // A break of a price right after the side or the instrument ("BUY GOLD break 2350", "SELL GOLD
        // breakdown 2330").
        if ((w == "BREAK" || w == "BREAKOUT" || w == "BREAKDOWN") && k > 0
            && (side_from_word(word(k - 1)) || token_names_instrument(word(k - 1))))
            return std::pair { k, true };
        if (!contains(awaited_moves, w) || k == 0 || (k + 1 < tokens.size() && word(k + 1) == "EVEN"))
            return std::nullopt;
        size_t lead = word(k - 1) == "THE" && k > 1 ? k - 1 : k;
        if (word(lead - 1) == "ON" || word(lead - 1) == "AFTER")
            return std::pair { lead - 1, false };
        return std::nullopt;
    };

    // After the side word, in its clause or the one next to it, before its levels; "Entry:" may
    // head the condition ("XAUUSD BUY / Entry: wait for 2340").
    bool crossed = false;
    size_t reach = std::min(tokens.size(), side_token + 1 + awaited_reach);
    for (size_t k = side_token + 1; k < reach; ++k) {
        if (parted(k)) {
            if (crossed)
                break;
            crossed = true;
        }
        std::string_view w = word(k);
        if (w == "ENTRY")
            continue;
        auto condition = condition_at(k);
        if (!condition && ends_condition(w))
            break;
        if (!condition)
            continue;
        // The words it waits for run to the levels or the clause's end; a word after its price
        // makes it a condition of something else ("BUY GOLD 2340 when 2330 holds").
        // A level to hold ends it only where the entry names no price of its own ("BUY GOLD 2340 when
        // 2330 holds" buys at 2340).
        bool own_price = price_between(text, end_of(side_token), at_of(k));
        bool priced = false;
        size_t j = k + 1;
        size_t clause_reach = std::min(tokens.size(), j + awaited_reach);
        for (; j < clause_reach && !parted(j); ++j) {
            priced = priced || price_between(text, end_of(j - 1), at_of(j));
            if (ends_condition(word(j)))
                break;
            if (priced && (own_price || !contains(awaited_holds, word(j))))
                return false;
        }
        if (j < tokens.size() && !parted(j) && !is_level(word(j)))
            return false;
        size_t to = std::min(j < tokens.size() ? at_of(j) : text.size(), text.find('\n', end_of(k)));
        return !condition->second || price_between(text, end_of(k), to);
    }

    // Before it: the clause that ends at the side word, or at the mark right before it. Between
    // the price and the side word only words that lead to the entry may stand ("then", "we", "to"):
    // "If 2330 breaks we are out / BUY GOLD ..." waits for nothing.
    crossed = false;
    bool priced = false;
    for (size_t k = side_token; k > 0 && side_token - k < awaited_reach; --k) {
        if (parted(k)) {
            if (crossed || priced)
                return false;
            crossed = true;
        }
        priced = priced || price_between(text, end_of(k - 1), at_of(k));
        if (auto condition = condition_at(k - 1))
            return priced || !condition->second;
        std::string_view w = word(k - 1);
        if (ends_condition(w) || (!priced && !contains(awaited_entry_fillers, w) && !contains(awaited_holds, w)))
            return false;
    }
    return false;
}

// Whether the side's line, before its first level, compares the price with one ("GOLD BUY > 2350",
// "GOLD >2350 BUY", "SELL GOLD < 2330", "BUY GOLD ≥ 2350") or marks one with a plus ("GOLD: 2350+
// buy"): the entry waits for the price past it, as "above" or "below" it does. An arrow ("->", "=>")
// leads to a level.
bool compares_price_at_side(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token)
{
    size_t side_at = static_cast<size_t>(tokens[side_token].data() - text.data());
    size_t start = line_start(text, side_at);
    size_t end = std::min(text.find('\n', side_at), text.size());
    for (size_t k = side_token + 1; k < tokens.size(); ++k) {
        if (is_stop_loss_label(tokens[k]) || is_take_profit_label(tokens[k])) {
            end = std::min(end, static_cast<size_t>(tokens[k].data() - text.data()));
            break;
        }
    }
    std::string_view line = text.substr(start, end - start);
    for (size_t i = 0; i < line.size(); ++i) {
        // A count of pips with a plus ("100+ pips potential") is no price.
        if (line[i] == '+' && i > 1 && is_digit(line[i - 1]) && is_digit(line[i - 2])
            && (i + 1 == line.size() || !is_digit(line[i + 1]))) {
            std::string_view unit = word_from(line, skip_blanks(line, i + 1));
            if (unit != "PIPS" && unit != "PIP" && unit != "POINTS" && unit != "PTS")
                return true;
        }
        size_t sign = line[i] == '>' || line[i] == '<' ? 1
            : line.substr(i).starts_with("\xE2\x89\xA5") || line.substr(i).starts_with("\xE2\x89\xA4") ? 3 : 0;
        if (sign == 0)
            continue;
        bool arrow = (line[i] == '>' && i > 0 && (line[i - 1] == '-' || line[i - 1] == '='))
            || (line[i] == '<' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == '='));
        size_t after = skip_blanks(line, i + sign);
        if (!arrow && after < line.size() && is_digit(line[after]))
            return true;
    }
    return false;
}

// Sets `level` to the price an entry is given without a label's own reading ("SL to 2330", "TP to
// 2360"), if any; or gives the refusal of its number.
std::optional<Rejected> read_given_level(std::string_view text, std::optional<std::string_view> digits,
    std::optional<double>& level)
{
    if (!digits)
        return std::nullopt;
    if (auto refusal = unclear_price(text, *digits))
        return Rejected { std::string(*refusal) };
    level = positive_number(digits);
    if (!level)
        return Rejected { "prices must be positive finite numbers" };
    return std::nullopt;
}

// Whether a side word is said not to be taken: "Don't buy GOLD now", "Do not sell GOLD here", "Not
// a buy yet", "No sell". "Why not buy" suggests it.
bool side_said_not(std::string_view text, std::string_view token)
{
    static constexpr std::array<std::string_view, 5> fillers = { "A", "AN", "THE", "ANY", "TAKE" };
    static constexpr std::array<std::string_view, 6> refusals = { "T", "DONT", "NOT", "NEVER", "NO", "AVOID" };
    std::string_view before = word_before(text, static_cast<size_t>(token.data() - text.data()));
    for (int skipped = 0; skipped < 2 && contains(fillers, before); ++skipped)
        before = word_before(text, static_cast<size_t>(before.data() - text.data()));
    return contains(refusals, before)
        && !(before == "NOT" && word_before(text, static_cast<size_t>(before.data() - text.data())) == "WHY");
}

// Whether the post names the kind of the side's order apart from the side word: right before it
// ("Limit buy GOLD @ 2340", "Stop sell GOLD @ 2330", "Pending buy GOLD @ 2340"), after it past the
// instrument, "now", the order's price or brackets ("SELL GOLD LIMIT @ 2350", "XAUUSD BUY (LIMIT) @
// 2340", "BUY GOLD 2340 (pending)"), or as the value of a line "Order: Limit" or "Type: limit".
// "Limit" elsewhere ("limit your risk", "Daily loss limit: 2%") is no order's kind. "Stop" counts
// only before the side: after it "BUY GOLD STOP 2330" may give the stop loss.
bool names_kind_apart(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    std::string_view kind)
{
    auto gap = [&](size_t k) {
        size_t from = static_cast<size_t>(tokens[k - 1].data() - text.data()) + tokens[k - 1].size();
        return text.substr(from, static_cast<size_t>(tokens[k].data() - text.data()) - from);
    };
    // Blanks and brackets, and after the side word the order's price ("BUY GOLD @ 2340 (limit)") and
    // a dash, an en or em dash as well ("BUY GOLD - LIMIT @ 2340", "BUY GOLD – LIMIT @ 2340").
    auto joins = [](std::string_view between, bool price) {
        for (size_t at = 0; at < between.size(); ++at) {
            char c = between[at];
            if (c == ' ' || c == '\t' || c == '(' || c == ')'
                || (price && (is_digit(c) || c == '.' || c == '@' || c == '-')))
                continue;
            std::string_view rest = between.substr(at);
            if (!price || !(rest.starts_with("\xE2\x80\x93") || rest.starts_with("\xE2\x80\x94")))
                return false;
            at += 2;
        }
        return true;
    };
    if (side_token > 0 && tokens[side_token - 1] == kind && joins(gap(side_token), false)) {
        // A stop told of before the order ("Trailing stop BUY GOLD", "Tight stop buy", "No stop BUY",
        // "Protective stop BUY", "Emergency stop BUY") is the trade's stop loss. After any other word
        // "stop" heads the order ("GOLD STOP BUY", "New stop buy", "VIP STOP BUY", "Signal STOP BUY"):
        // read as a market entry, a stop order meant above the price would open at once.
        if (kind != "STOP" || side_token < 2 || !joins(gap(side_token - 1), false))
            return true;
        static constexpr std::array<std::string_view, 24> stop_loss_words = {
            "TRAILING", "TRAIL", "TIGHT", "TIGHTER", "WIDE", "WIDER", "HARD", "SOFT", "MENTAL", "NO", "DONT",
            "PROTECTIVE", "PROTECTION", "SAFE", "SAFETY", "EMERGENCY", "SMALL", "SMALLER", "BIG", "BIGGER",
            "LOOSE", "STRICT", "FIXED", "HIDDEN",
        };
        return !contains(stop_loss_words, tokens[side_token - 2]);
    }
    // After the side only a limit is read; a stop is read there only as a line's value ("Order type: stop").
    size_t reach = kind == "STOP" ? side_token + 1 : std::min(tokens.size(), side_token + 4);
    for (size_t k = side_token + 1; k < reach && joins(gap(k), true); ++k) {
        // The price may be glued to the kind by a dash: "BUY GOLD LIMIT-2340".
        std::string_view glued = tokens[k].substr(std::min(tokens[k].size(), kind.size() + 1));
        if (tokens[k] == kind
            || (tokens[k].starts_with(kind) && tokens[k][kind.size()] == '-' && !glued.empty()
                && std::ranges::all_of(glued, [](char c) { return is_digit(c) || c == '.'; })))
            return true;
        if (!is_symbol_candidate(tokens[k]) && tokens[k] != "NOW")
            break;
    }
    // The two kinds as the label, joined by a slash ("Limit/Stop: Limit"), ask which is meant.
    auto kinds_label = [&](size_t k) {
        return k >= 2 && tokens[k - 1] != tokens[k - 2] && gap(k - 1).find('/') != std::string_view::npos
            && (tokens[k - 1] == "LIMIT" || tokens[k - 1] == "STOP") && (tokens[k - 2] == "LIMIT" || tokens[k - 2] == "STOP");
    };
    for (size_t k = 1; k < tokens.size(); ++k) {
        // The bare word is the token's start: one opening otherwise is let go at once.
        if (tokens[k].front() != kind.front() || !tokens[k].starts_with(kind))
            continue;
        std::string_view label = tokens[k - 1];
        // The value may end its sentence: "Order type: limit. TP should hit in 2 hours".
        if (bare_word(tokens[k]) == kind && (label == "ORDER" || label == "TYPE" || kinds_label(k))
            && std::ranges::all_of(gap(k), [](char c) { return c == ' ' || c == '\t' || c == ':'; })
            && (kind != "STOP" || k + 1 == tokens.size() || !bare_word(tokens[k + 1]).starts_with("LOSS")))
            return true;
    }
    return false;
}

constexpr std::string_view stop_limit_order = "stop-limit orders are not supported yet";
constexpr std::string_view pending_without_price = "pending order has no entry price";

// Whether the side's order is a stop-limit one, "STOP LIMIT" over a blank or a dash or in one word,
// where names_kind_apart reads a kind: right before the side ("Stop limit buy GOLD"), or after it
// past the instrument and "now" ("BUY STOP LIMIT GOLD", "GOLD BUY STOP-LIMIT", "BUY GOLD STOPLIMIT
// @ 2340"). It waits at its stop for a limit price of its own: read as a stop, a limit or a market
// order it would fill at another price.
bool names_stop_limit(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token)
{
    // One word, in full or short, run together or joined by a dash, an underscore or a point, perhaps
    // to the instrument after it ("STOP_LIMIT", "STP-LMT", "STPLMT", "STP.LIMIT", "STOP-LIMIT-GOLD"), or two parted by
    // blanks, a dash of any length or a slash ("STP LMT", "STP/LMT", "STP – LMT").
    auto at = [&](size_t k) {
        std::string_view word = tokens[k];
        // Asked of every token of the post: the first letter lets nearly all go without a call.
        std::string_view stop = !word.starts_with('S') ? ""
            : word.starts_with("STOP")                 ? "STOP"
            : word.starts_with("STP")                  ? "STP"
                                                       : "";
        if (stop.empty())
            return false;
        word.remove_prefix(stop.size());
        auto joins = [](char c) { return c == '-' || c == '_' || c == '.'; };
        if (!word.empty() && joins(word[0]))
            word.remove_prefix(1);
        for (std::string_view limit : { "LIMIT", "LMT" }) {
            if (word.starts_with(limit) && (word.size() == limit.size() || joins(word[limit.size()])))
                return true;
        }
        if (!word.empty() || k + 1 >= tokens.size() || (tokens[k + 1] != "LIMIT" && tokens[k + 1] != "LMT"))
            return false;
        std::string gap;
        for (const char* c = tokens[k].data() + tokens[k].size(); c < tokens[k + 1].data(); ++c) {
            if (*c != ' ' && *c != '\t')
                gap.push_back(*c);
        }
        return gap.empty() || gap == "-" || gap == "/" || gap == "\u2013" || gap == "\u2014";
    };
    if ((side_token >= 1 && at(side_token - 1)) || (side_token >= 2 && at(side_token - 2)))
        return true;
    size_t reach = std::min(tokens.size(), side_token + 4);
    for (size_t k = side_token + 1; k < reach; ++k) {
        if (at(k))
            return true;
        if (!is_symbol_candidate(tokens[k]) && tokens[k] != "NOW" && tokens[k] != "STP")
            break;
    }
    // Anywhere before "order" ("Stop Limit Order: BUY GOLD", "... / Stop limit order"), which would
    // read as a limit order, after the kind's label ("Order type: stop limit"), or in brackets of its
    // own ("... TP 2360 (stop limit)"), which would read as a market order.
    for (size_t k = 0; k < tokens.size(); ++k) {
        // The first letter as `at` asks it, here without a call for each word.
        if (!tokens[k].starts_with('S') || !at(k))
            continue;
        size_t next = k + (tokens[k] == "STOP" || tokens[k] == "STP" ? 2 : 1);
        if (next < tokens.size() && (tokens[next] == "ORDER" || tokens[next] == "ORDERS"))
            return true;
        size_t open = static_cast<size_t>(tokens[k].data() - text.data());
        size_t close = static_cast<size_t>(tokens[next - 1].data() + tokens[next - 1].size() - text.data());
        while (open > 0 && (text[open - 1] == ' ' || text[open - 1] == '\t'))
            --open;
        close = skip_blanks(text, close);
        if (open > 0 && (text[open - 1] == '(' || text[open - 1] == '[') && close < text.size()
            && (text[close] == ')' || text[close] == ']'))
            return true;
        if (k > 0 && (tokens[k - 1] == "ORDER" || tokens[k - 1] == "TYPE")
            && std::all_of(tokens[k - 1].data() + tokens[k - 1].size(), tokens[k].data(),
                [](char c) { return c == ' ' || c == '\t' || c == ':'; }))
            return true;
    }
    return false;
}

// Whether a stop order gives a limit price of its own after its side: "SELL STOP GOLD @ 2330 limit
// 2328", "Limit: 2328", "limit price 2328". A stop-limit order, placed as a stop it would fill past
// its limit. A share, a sum or a count ("loss limit 2%", "Risk limit: 200$", "limit: 2 trades") is
// no price.
bool stop_gives_limit_price(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token)
{
    // A time, an expiry or slippage has a limit too ("Time limit 2 hours", "Limit 3 pips slippage").
    static constexpr std::array<std::string_view, 10> not_order = { "LOSS", "RISK", "DAILY", "DRAWDOWN", "TRADE",
        "LOT", "POSITION", "TIME", "EXPIRY", "SLIPPAGE" };
    static constexpr std::array<std::string_view, 20> counted = { "TRADE", "TRADES", "ORDER", "ORDERS", "LOT", "LOTS",
        "POSITION", "POSITIONS", "ENTRY", "ENTRIES", "PIP", "PIPS", "H", "HOUR", "HOURS", "HRS", "MIN", "MINUTES",
        "DAY", "DAYS" };
    for (size_t k = side_token + 1; k < tokens.size(); ++k) {
        if ((tokens[k] != "LIMIT" && tokens[k] != "LMT") || contains(not_order, tokens[k - 1]))
            continue;
        size_t at = static_cast<size_t>(tokens[k].data() - text.data()) + tokens[k].size();
        auto blanks = [&text, &at] {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ':' || text[at] == '='
                       || text[at] == '@' || text[at] == '-'))
                ++at;
        };
        blanks();
        if (word_from(text, at) == "PRICE") {
            at += 5;
            blanks();
        }
        if (at >= text.size() || !is_digit(text[at]))
            continue;
        size_t end = number_end(text, at);
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t'))
            ++end;
        if (end >= text.size() || (text[end] != '%' && text[end] != '$' && !contains(counted, word_from(text, end))))
            return true;
    }
    return false;
}

// The kind a pending order's word names, written out: "LMT" is "LIMIT", "STP" is "STOP".
std::string_view order_kind(std::string_view word)
{
    return word == "LIMIT" || word == "LMT" ? "LIMIT" : "STOP";
}

// Whether the post names both kinds of pending order for its entry: "BUY LIMIT GOLD @ 2340 ... or BUY
// STOP @ 2350", "Buy stop or buy limit GOLD", "BUY GOLD @ 2340 (limit or stop)", "Order type: limit or
// stop". Which one waits at the price depends on where the market stands: placed as the kind named
// first, it may be the order the post did not mean. A stop loss ("Stop: 2330", "stop loss") names no
// order. `pending`: the match of pending_order_pattern the order type was read from, if any.
bool names_both_kinds(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    const std::optional<Match>& pending)
{
    // A trailing stop is the trade's stop loss, and "limit your risk" asks no order.
    auto kind = [&tokens](size_t k) {
        // Either kind opens the token, as the bare word is its start.
        if (!tokens[k].starts_with('L') && !tokens[k].starts_with('S'))
            return std::string_view();
        std::string_view word = bare_word(tokens[k]);
        bool loss = k + 1 < tokens.size() && tokens[k + 1].starts_with("LOS");
        bool trailing = k > 0 && (tokens[k - 1] == "TRAILING" || tokens[k - 1] == "TRAIL");
        bool verb = k + 1 < tokens.size() && (tokens[k + 1] == "YOUR" || tokens[k + 1] == "RISK");
        return (word == "LIMIT" && !verb) || (word == "STOP" && !loss && !trailing) ? word : std::string_view();
    };
    // A label of the two kinds with its value after it ("Limit/Stop: Limit") names the one meant.
    auto labels = [&text, &tokens](size_t k) {
        size_t after = static_cast<size_t>(tokens[k].data() - text.data()) + tokens[k].size();
        std::string_view value = k + 1 < tokens.size() ? bare_word(tokens[k + 1]) : std::string_view();
        return after < text.size() && text[after] == ':' && (value == "LIMIT" || value == "STOP");
    };
    // Two kinds joined by "or" or a slash, perhaps with the side again: "limit/stop", "LIMIT OR BUY STOP".
    // Run together ("Stop limit for today") they are one phrase.
    auto joined = [&tokens](size_t from, size_t to) {
        bool joiner = false;
        for (size_t k = from; k < to; ++k) {
            joiner = joiner || tokens[k + 1] == "OR";
            for (const char* c = tokens[k].data() + tokens[k].size(); c < tokens[k + 1].data(); ++c) {
                if (*c != ' ' && *c != '\t' && *c != '/')
                    return false;
                joiner = joiner || *c == '/';
            }
        }
        return joiner;
    };
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        std::string_view first = kind(k);
        if (first.empty())
            continue;
        size_t next = k + 1;
        if (next + 1 < tokens.size() && tokens[next] == "OR")
            ++next;
        if (next + 1 < tokens.size() && side_from_word(tokens[next]))
            ++next;
        std::string_view second = kind(next);
        if (!second.empty() && second != first && joined(k, next) && !labels(next))
            return true;
    }
    if (!pending)
        return false;
    // Another order of the other kind after the one read ("... or BUY STOP @ 2350"), or that kind set
    // apart from the side.
    bool other = false;
    pending_order_pattern().each(text, [&](const Match& m) {
        size_t at = static_cast<size_t>(m.group(2)->data() - text.data());
        bool stop_loss = *m.group(2) == "STOP"
            && (stop_heads_line_with_price(text, at) || word_from(text, skip_blanks(text, m.end)).starts_with("LOS"));
        // One said not to be taken ("Don't chase. No buy stop.") is no choice offered.
        other = order_kind(*m.group(2)) != order_kind(*pending->group(2)) && !stop_loss && !side_said_not(text, *m.group(1));
        return !other;
    }, pending->end);
    if (other)
        return true;
    return names_kind_apart(text, tokens, side_token, order_kind(*pending->group(2)) == "LIMIT" ? "STOP" : "LIMIT");
}

// Whether the pending order the kind was read from is another order offered beside the entry, its
// side given again after "or" or a word adding an entry: "BUY GOLD @ 2340 ... or buy stop above 2350",
// "BUY GOLD NOW ... / Or buy stop @ 2350", "... add a buy stop above 2350 later". Placed as that
// kind, the entry went at a price or of a kind the post did not give it.
bool kind_of_other_order(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    const Match& pending)
{
    auto side_at = static_cast<size_t>(pending.group(1)->data() - text.data());
    if (side_at <= static_cast<size_t>(tokens[side_token].data() - text.data()))
        return false;
    std::string_view before = word_before(text, side_at);
    if (before == "A" || before == "AN")
        before = word_before(text, static_cast<size_t>(before.data() - text.data()));
    return before == "OR" || contains(further_entry_words, before);
}

constexpr std::string_view several_entry_instruments = "entries naming several instruments are not supported yet";
bool opens_further_instruments(std::string_view text, const ParsedEntrySignal& entry, const std::vector<std::string_view>& tokens);

// Whether a word hoping for the target stands before its label in its clause, off the side's
// clause: "Can we see TP 2360 hit?", "who wants TP 2360 hit?" hope for the target rather than ask
// whether it was reached. Other words there ask of the result ("Did TP 2360 hit?", "Has our TP 2360
// hit?", "Can you believe TP 2360 hit?"), as do an instrument or a label word ("GOLD TP 2360 hit?")
// or the entry's levels ("SL 2330 TP 2360 hit?").
bool target_hoped_for(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    size_t label)
{
    static constexpr std::array<std::string_view, 11> hoping = { "CAN", "COULD", "WILL", "SHALL", "WANT", "WANTS",
        "HOPE", "HOPING", "LET", "LETS", "GONNA" };
    size_t start = static_cast<size_t>(tokens[label].data() - text.data());
    while (start > 0 && text[start - 1] != '\n' && !ends_clause(text, start - 1))
        --start;
    for (size_t k = label; k > 0 && static_cast<size_t>(tokens[k - 1].data() - text.data()) >= start; --k) {
        std::string_view word = bare_word(tokens[k - 1]);
        const char* after = tokens[k - 1].data() + tokens[k - 1].size();
        // The entry's own side or a price before it: the label follows the entry's levels.
        if (k - 1 == side_token || std::ranges::any_of(word, is_digit)
            || std::any_of(after, tokens[k].data(), is_digit))
            return false;
        // "Can you believe TP 2360 hit?" marvels at the result.
        if (word == "BELIEVE")
            return false;
        if (contains(hoping, word))
            return true;
    }
    return false;
}

// Whether a report asked of the entry's own target ("TP 2360 ✅ HIT?", "TP 2360 reached?") follows
// its side: the label's price is the target the entry reads.
bool asks_own_target_reached(std::string_view text, const std::vector<std::string_view>& tokens, size_t side_token,
    double target, std::string_view symbol)
{
    // Both readings below need a report asked, a question mark after it: a text with none asks none.
    if (text.find('?') == std::string_view::npos)
        return false;
    // Whether the first number from `at` before `end` is the target.
    auto priced_at_target = [target](const char* at, const char* end) {
        at = std::find_if(at, end, [](char c) { return is_digit(c); });
        double value = 0;
        return std::from_chars(at, end, value).ec == std::errc()
            && std::abs(value - target) <= 1e-9 * std::max(1.0, std::abs(target));
    };
    // Fingers crossed or hands joined after the question hope for the target: "TP 2360 hit? 🤞".
    auto hoped = [text](std::string_view report) {
        size_t at = static_cast<size_t>(report.data() - text.data()) + bare_word(report).size();
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '?'))
            ++at;
        std::string_view rest = text.substr(at);
        return rest.starts_with("\xF0\x9F\xA4\x9E") || rest.starts_with("\xF0\x9F\x99\x8F");
    };
    // A label without a price ("✅ TP HIT?") asks of the target as its price would.
    if (any_level_reached(text, tokens, target_labels, [&](size_t label, size_t word) {
            if (label <= side_token || !report_asked(text, tokens[word]) || hoped(tokens[word])
                || report_of_other_instrument(text, tokens, word, symbol)
                || target_hoped_for(text, tokens, side_token, label))
                return false;
            const char* at = tokens[label].data() + tokens[label].size();
            const char* end = tokens[word].data();
            return std::none_of(at, end, is_digit) || priced_at_target(at, end);
        }))
        return true;
    // So does a report asked on a line of its own, marks aside, right under the line of the target
    // ("TP 2360 / ✅ HIT?").
    // Each side of a report is read up to the next letter or digit only: a long line of reports
    // is read once.
    static constexpr std::array<std::string_view, 3> reports = { "HIT", "REACHED", "SMASHED" };
    auto word_character = [](char c) { return is_letter(c) || is_digit(c); };
    for (size_t k = side_token + 2; k < tokens.size(); ++k) {
        // Each report opens with an H, an R or an S, and the bare word is the token's start.
        char first = tokens[k].front();
        if (first != 'H' && first != 'R' && first != 'S')
            continue;
        if (!contains(reports, bare_word(tokens[k])) || !report_asked(text, tokens[k]) || hoped(tokens[k])
            || !contains(target_labels, unnumbered(tokens[k - 1])))
            continue;
        size_t start = static_cast<size_t>(tokens[k].data() - text.data());
        while (start > 0 && text[start - 1] != '\n' && !word_character(text[start - 1]))
            --start;
        size_t end = static_cast<size_t>(tokens[k].data() - text.data()) + bare_word(tokens[k]).size();
        while (end < text.size() && text[end] != '\n' && !word_character(text[end]))
            ++end;
        if (start == 0 || text[start - 1] != '\n' || (end < text.size() && text[end] != '\n'))
            continue;
        const char* from = tokens[k - 1].data() + tokens[k - 1].size();
        if (from < text.data() + start && priced_at_target(from, text.data() + start - 1))
            return true;
    }
    return false;
}

// Whether the side stands in a question put to the readers about a trade taken before: "Anyone
// still in BUY GOLD 2340 SL 2330 TP 2360?", "Who took ...", "Did you take ...", "Still holding
// ...?". Such a line is chat about the entry, not the entry. Only a clause opening with the question
// before the side asks: an entry that ends in a question of its own ("... TP 2360 hit?") is read
// as it always was, and a question on another line ("Who's in?") leaves the entry.
bool side_asked_of_readers(std::string_view text, size_t side_at)
{
    size_t start = side_at;
    while (start > 0 && text[start - 1] != '\n' && !ends_clause(text, start - 1) && !parts_clauses(text, start - 1))
        --start;
    while (start < side_at && !is_letter(text[start]))
        ++start;
    // A heading before a colon is no part of the question after it ("Gold: Anyone still in ...?").
    std::string_view heading = word_from(text, start);
    if (size_t colon = skip_blanks(text, start + heading.size()); colon < side_at && text[colon] == ':') {
        start = colon + 1;
        while (start < side_at && !is_letter(text[start]))
            ++start;
    }
    if (start >= side_at)
        return false;
    // A question about the side alone, closed before any level ("Can we buy? BUY GOLD NOW ..."),
    // leaves the entry after it: the next side word is the one asked about or not.
    size_t close = side_at;
    while (close < text.size() && text[close] != '\n' && !is_digit(text[close]) && !ends_clause(text, close))
        ++close;
    if (close < text.size() && text[close] == '?') {
        for (size_t i = close + 1; i < text.size(); ++i) {
            if (is_letter(text[i]) && !is_letter(text[i - 1]) && !is_digit(text[i - 1]) && side_from_word(word_from(text, i)))
                return side_asked_of_readers(text, i);
        }
    }
    Asking asks = opens_question(text, start);
    if (asks == Asking::yes)
        return true;
    // "Is anyone still in ...?" asks as "Anyone still in ...?" does.
    std::string_view first = word_from(text, start);
    std::string_view second = word_from(text, skip_blanks(text, start + first.size()));
    bool asks_anyone = (first == "IS" || first == "ARE" || first == "DOES") && (second == "ANYONE" || second == "ANYBODY");
    // So do "Would you buy GOLD at 2340 ...?", "What about BUY GOLD ...?" and "Any thoughts on BUY
    // GOLD ...?": they ask the readers' view of the entry, and the line must end in "?".
    bool asks_view = (first == "WOULD" && (second == "YOU" || second == "WE" || second == "I"))
        || ((first == "WHAT" || first == "HOW") && second == "ABOUT")
        || (first == "ANY" && (second == "THOUGHTS" || second == "OPINIONS" || second == "IDEAS" || second == "VIEWS"));
    if (asks == Asking::no && first != "STILL" && !asks_anyone && !asks_view)
        return false;
    // "Still holding BUY GOLD ..." tells of the trade held since, a question or not.
    if (first == "STILL" && (second == "HOLDING" || second == "IN")
        && skip_blanks(text, static_cast<size_t>(second.data() - text.data()) + second.size()) == side_at)
        return true;
    // The line asks when a "?" follows its last letter or digit, an emoji after it or not ("...? 🤔").
    size_t end = text.find('\n', side_at);
    end = end == std::string_view::npos ? text.size() : end;
    for (; end > side_at && !is_letter(text[end - 1]) && !is_digit(text[end - 1]); --end) {
        if (text[end - 1] != '?')
            continue;
        // The "?" of a question of its own after the entry ("Still buying GOLD ..., who is in?")
        // asks that, not about the entry.
        size_t asked = end - 1;
        while (asked > side_at && !ends_clause(text, asked - 1))
            --asked;
        while (asked < end && !is_letter(text[asked]))
            ++asked;
        return asked <= side_at || asked >= end || opens_question(text, asked) == Asking::no;
    }
    return false;
}

// The price a market entry names bare right after its side, or after the instrument right after it,
// with a level or the line's end next ("GOLD BUY 2340 SL 2330", "BUY GOLD 2340 / SL 2330"); none
// for any other figure ("BUY GOLD 2340-2345", "BUY GOLD 0.5 lot").
std::optional<double> bare_price_at_side(std::string_view text, const std::vector<std::string_view>& tokens,
    size_t side_token)
{
    size_t at = static_cast<size_t>(tokens[side_token].data() - text.data()) + tokens[side_token].size();
    if (side_token + 1 < tokens.size() && skip_blanks(text, at) == static_cast<size_t>(tokens[side_token + 1].data() - text.data())
        && token_names_instrument(bare_word(tokens[side_token + 1])))
        at = static_cast<size_t>(tokens[side_token + 1].data() - text.data()) + tokens[side_token + 1].size();
    size_t from = skip_blanks(text, at);
    if (from == at || from >= text.size() || !is_digit(text[from]))
        return std::nullopt;
    size_t end = number_end(text, from);
    size_t next = skip_blanks(text, end);
    std::string_view word = word_from(text, next);
    bool ends = next == text.size() || text[next] == '\n' || (next > end && (is_stop_loss_label(word) || is_take_profit_label(word)));
    if (!ends || text.substr(from, end - from).find(':') != std::string_view::npos)
        return std::nullopt;
    return positive_number(text.substr(from, end - from));
}

// `tokens`: tokens_of(text), which the caller may need again.
ParseOutcome entry_signal(std::string_view text, const std::vector<std::string_view>& tokens)
{
    // The side: every side word must name the same one. One the post says not to take names none:
    // a post of such words alone is read as one without a side.
    std::optional<std::string_view> side;
    size_t side_token = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto word_side = side_from_word(tokens[i]);
        if (!word_side)
            continue;
        if (side_said_not(text, tokens[i]))
            continue;
        if (!side) {
            side = word_side;
            side_token = i;
        } else if (*side != *word_side) {
            return Rejected { "message contains multiple trade sides" };
        }
    }
    if (!side)
        return not_a_signal(text);
    if (side_asked_of_readers(text, static_cast<size_t>(tokens[side_token].data() - text.data())))
        return Ignored { "no trading instruction" };

    ParsedEntrySignal signal;
    signal.side = std::string(*side);

    if (names_stop_limit(text, tokens, side_token))
        return Rejected { std::string(stop_limit_order) };
    // The order type.
    // One said not to be taken ("Don't chase. No buy stop.") is no kind of this order.
    std::optional<Match> pending;
    pending_order_pattern().each(text, [&](const Match& m) {
        if ((order_kind(*m.group(2)) != "LIMIT" && stop_heads_line_with_price(text, static_cast<size_t>(m.group(2)->data() - text.data())))
            || side_said_not(text, *m.group(1)))
            return true;
        pending = m;
        return false;
    });
    if (auto& m = pending) {
        bool buy = *m->group(1) == "BUY";
        bool limit = order_kind(*m->group(2)) == "LIMIT";
        signal.order_type = limit ? (buy ? SignalOrderType::BuyLimit : SignalOrderType::SellLimit)
                                  : (buy ? SignalOrderType::BuyStop : SignalOrderType::SellStop);
    } else if (text.find("LIMIT ORDER") != std::string_view::npos || names_kind_apart(text, tokens, side_token, "LIMIT")) {
        signal.order_type = signal.side == "BUY" ? SignalOrderType::BuyLimit : SignalOrderType::SellLimit;
    } else if (names_kind_apart(text, tokens, side_token, "STOP")) {
        signal.order_type = signal.side == "BUY" ? SignalOrderType::BuyStop : SignalOrderType::SellStop;
    }
    if ((signal.order_type == SignalOrderType::BuyStop || signal.order_type == SignalOrderType::SellStop)
        && stop_gives_limit_price(text, tokens, side_token))
        return Rejected { std::string(stop_limit_order) };

    EntrySentence entry_sentence(text, static_cast<size_t>(tokens[side_token].data() - text.data()));
    auto symbol = entry_symbol(text, tokens, side_token);
    if (!symbol)
        return Rejected { std::string(missing_symbol) };
    signal.symbol = strip_symbol_separators(*symbol);

    // Labelled levels; the first faulty one decides. Where each value taken as a level stands, so
    // that no "at" price is read as the entry as well ("Take profit at 2360", "SL @ 2330").
    std::optional<Rejected> rejection;
    std::vector<const char*> level_values;
    // Where the last stop or target value ends. A release's time after it warns of the news ("...
    // TP 2360, NFP at 13:30"); one before it may still be when the entry is meant.
    size_t levels_end = 0;
    auto warns_of_news = [&text, &levels_end](size_t at) {
        std::string_view lead = word_leading(text, at);
        return levels_end > 0 && static_cast<size_t>(lead.data() - text.data()) >= levels_end
            && contains(news_words, lead);
    };
    // Each line's prefix up to each level joined by "at" is read for a condition; a long line holds many.
    GrowingConditions label_conditions(text);
    LineStarts label_lines(text);
    FurtherEntryOffers label_offers(text, tokens[side_token].data());
    labelled_level_pattern().each(text, [&](const Match& m) {
        // Only the label's letters and digits: "S/L", "STOP-LOSS" and a "STOP LOSS" broken over
        // two lines are the stop loss all the same.
        // Compared as a view: a long line of levels compares it many times a level. Most labels are
        // written with nothing else ("TP", "SL") and are read as they stand, with no copy.
        std::string_view written = *m.group(1);
        std::string letters;
        std::string_view label = written;
        if (!std::all_of(written.begin(), written.end(), [](char c) { return is_letter(c) || is_digit(c); })) {
            for (char c : written) {
                if (is_letter(c) || is_digit(c))
                    letters.push_back(c);
            }
            label = letters;
        }
        // "STP" is "STOP" in short, the stop loss's label or the stop order's kind alike; "STP LOSS"
        // labels the stop loss.
        if (label == std::string_view("STP"))
            label = "STOP";
        else if (label.starts_with(std::string_view("STPLOS")))
            label = "STOPLOSS";
        // A "STOP" right after BUY or SELL names a stop order; a trailing stop's figure is a
        // distance, never the stop loss's price.
        std::string_view before = word_before(text, static_cast<size_t>(m.group(1)->data() - text.data()));
        if ((before == "TRAILING" || before == "TRAIL") && (label.starts_with("STOP") || label == "SL"))
            return true;
        size_t label_at = static_cast<size_t>(m.group(1)->data() - text.data());
        if (label == "STOP" && (before == "BUY" || before == "SELL") && !stop_heads_line_with_price(text, label_at))
            label = "STOPORDER";
        std::string_view digits = *m.group(3);
        // "Open at" and "price at" say when or where as often as they label the entry ("at London
        // open at 08:00"): the "at" price is read below as it always was. A level joined by "at"
        // on a line that holds an instruction for later is the price that instruction waits for.
        // "Take profit at", "book profit at" and "taking profits at" are that instruction themselves,
        // so only what stands before them counts.
        if (m.group(2)) {
            if (label == "OPEN" || label == "PRICE")
                return true;
            size_t line = label_lines.of(label_at);
            size_t value_end = static_cast<size_t>(digits.data() - text.data()) + digits.size();
            size_t end = takes_profit_label(label) ? label_at : value_end;
            if (label_conditions.holds(line, end))
                return true;
        }
        // A time of day is no price. After "open" or "price" it tells when a session opens
        // ("NY open 13:30 GMT") unless it times the entry; after an entry label it always does.
        // As a stop or a target it is refused.
        size_t digits_at = static_cast<size_t>(digits.data() - text.data());
        bool clock = is_clock(text, digits_at);
        if (clock) {
            bool session = label == "OPEN" || label == "PRICE";
            if (label == "ENTRY" || label == "ENTRIES" || (session && entry_sentence.times_entry(digits_at))) {
                rejection = Rejected { std::string(waits_for_time) };
                return false;
            }
            if (session)
                return true;
        }
        // A label listed after another ("SL/TP: 2340/2360") is not followed by its own value.
        bool listed = label_at >= 2 && text[label_at - 1] == '/' && is_letter(text[label_at - 2]);
        auto value = to_number(digits);
        if (!value || listed || clock || runs_on(text, digits)) {
            rejection = Rejected { std::string(invalid_price) };
            return false;
        }
        // A target's number with no level after it ("TP1 hit", "TP1 ✅") is its index, not a
        // level of 1.
        bool glued = digits.data() == m.group(1)->data() + m.group(1)->size();
        if (glued && (label == "TP" || label == "TARGET" || label == "TAKEPROFIT") && digits.size() == 1)
            return true;
        if (!is_positive(*value)) {
            rejection = Rejected { "prices must be positive finite numbers" };
            return false;
        }
        if (m.group(4)) {
            rejection = Rejected { std::string(unit_levels) };
            return false;
        }
        // Only a value after "at" or "@" can be taken for the entry below.
        std::string_view joint = text.substr(m.start, static_cast<size_t>(digits.data() - text.data()) - m.start);
        bool after_at = m.group(2) || joint.find('@') != std::string_view::npos;
        // Which level the label gives, asked once: a long line of levels asks it of each.
        bool stop_label = is_stop_loss_label(label);
        bool entry_label = !stop_label && is_entry_label(label);
        bool target_label = !stop_label && !entry_label && is_take_profit_label(label);
        if (after_at && (stop_label || entry_label || target_label))
            level_values.push_back(digits.data());
        if (stop_label || target_label)
            levels_end = std::max(levels_end, digits_at + digits.size());
        if (stop_label) {
            if (signal.stop_loss) {
                rejection = Rejected { "multiple stop loss values are ambiguous" };
                return false;
            }
            signal.stop_loss = value;
        } else if (entry_label) {
            // A further entry's price ("Re-entry @ 2345") is not the entry of the order placed.
            size_t line = label_lines.of(label_at);
            if (label_offers.in(line, label_at))
                return true;
            if (signal.entry_price) {
                rejection = Rejected { "multiple entry values are ambiguous" };
                return false;
            }
            signal.entry_price = value;
        } else if (target_label && !signal.take_profit) {
            // A target reported reached ("TP1 @ 2360 hit last time") is a result, not a target given.
            if (!reported_hit(text, digits_at + digits.size()))
                signal.take_profit = value;
        }
        return true;
    });
    // Both kinds named together ("limit/stop 2340", "LIMIT OR STOP @ 2340") leave a kind's word to be
    // read as a level; the kind left open is what is wrong with the post.
    if (rejection && names_both_kinds(text, tokens, side_token, pending))
        return Rejected { std::string(pending_without_price) };
    if (rejection)
        return *rejection;

    // Whether a level was read from a phrase written as a change ("SL to 2330", "TP to 2360"), and
    // whether one of them was not stated with "Set".
    bool level_given_to = false;
    bool stop_unstated = false;
    bool target_unstated = false;
    // Where the first such phrase starts.
    size_t given_from = std::string_view::npos;
    // A stop written without a verb beside the side word ("BUY GOLD 2340 SL to 2330") is the entry's
    // own, as stop_move leaves it to the entry: opened without it, the trade would run with no
    // stop. "Set" states it as well ("Set SL to 2330"), as it does "Set SL 2330". One on a line that
    // puts something off ("SL to 2345 after TP1") may be a later move as well as the entry's stop,
    // so the post is refused rather than opened without a stop.
    if (!signal.stop_loss) {
        std::optional<std::string_view> stop_digits;
        bool stop_set = false;
        move_stop_pattern().each(text, [&](const Match& m) {
            std::string_view phrase = text.substr(m.start);
            bool set = phrase.starts_with("SET") && phrase.size() > 3 && !is_letter(phrase[3]);
            if (set)
                phrase = phrase.substr(skip_blanks(phrase, 3));
            if (!starts_with_stop_label(phrase) || reported_hit(text, m.end) || (!set && names_level_left(text, m)))
                return true;
            if (line_puts_off(text, m.start, m.end)) {
                rejection = Rejected { std::string(holds_entry_and_change) };
                return false;
            }
            if (stop_digits) {
                rejection = Rejected { "multiple stop loss values are ambiguous" };
                return false;
            }
            stop_digits = m.group(1);
            stop_set = set;
            given_from = m.start;
            return true;
        });
        if (!rejection)
            rejection = read_given_level(text, stop_digits, signal.stop_loss);
        if (rejection)
            return *rejection;
        level_given_to = stop_digits.has_value();
        stop_unstated = level_given_to && !stop_set;
    } else {
        // Beside the entry's own stop, one written so at another price on a line that puts nothing
        // off ("BUY GOLD 2340 SL 2330 TP 2360 / SL to 2345") is a second stop: opened with the
        // first, the trade would run with a stop the post moved. A line is read for what it puts off
        // once however many stops it holds.
        size_t line_end = 0;
        bool puts_off = false;
        move_stop_pattern().each(text, [&](const Match& m) {
            if (!starts_with_stop_label(text.substr(m.start)) || reported_hit(text, m.end) || names_level_left(text, m))
                return true;
            auto value = to_number(*m.group(1));
            if (!value || *value == *signal.stop_loss)
                return true;
            if (m.start >= line_end) {
                line_end = std::min(text.find('\n', m.end), text.size());
                puts_off = line_puts_off(text, m.start, m.end);
            }
            // On the last line every later match stands on it too and is let go as this one is: the
            // search ends there rather than run the pattern for each.
            if (puts_off)
                return line_end < text.size();
            rejection = Rejected { "multiple stop loss values are ambiguous" };
            return false;
        });
        if (rejection)
            return *rejection;
    }

    // A stop label with a number after it on its line that no reading above took ("SL -> 2330", "SL
    // below 2330", "SL is 2330") is a stop the post gives: opened without it, the trade would run
    // unprotected.
    if (!signal.stop_loss && gives_unread_stop(text, tokens))
        return Rejected { std::string(unclear_stop) };

    // A list of take-profit levels gives its first usable one.
    if (!signal.take_profit) {
        if (auto m = take_profit_list_pattern().first(text)) {
            std::string_view list = *m->group(1);
            while (!signal.take_profit && !list.empty()) {
                size_t cut = list.find_first_of(",/");
                std::string_view piece = support::utf8::trim(list.substr(0, cut));
                if (runs_on(text, piece))
                    return Rejected { std::string(invalid_price) };
                if (auto value = to_number(piece); value && is_positive(*value))
                    signal.take_profit = value;
                list = cut == std::string_view::npos ? std::string_view {} : list.substr(cut + 1);
            }
        }
    }

    // A target written without a verb ("TP to 2360", "Take profit to 2360", "TPs to 2360") is the
    // entry's own, as a stop is: opened without it, the trade would run past the target the post
    // gave. "Set" states it as well ("Set TP to 2360"), as it does "Set TP 2360". After another
    // verb ("new TP to 2360") it is a change, read as one beside the entry. One on a line that puts
    // something off ("TP to 2380 after TP1", "TP to 2380 later") may be a later move, so the post is
    // refused rather than opened without a target.
    if (!signal.take_profit) {
        std::optional<std::string_view> target_digits;
        bool target_set = false;
        targets_given_to(text, 0, [&](const VerblessTarget& target) {
            std::string_view verb = word_before(text, target.phrase.from);
            if (verb == "THE" || verb == "YOUR" || verb == "ALL")
                verb = word_before(text, static_cast<size_t>(verb.data() - text.data()));
            if (verb == "MOVE" || verb == "UPDATE" || verb == "CHANGE" || verb == "EXTEND" || verb == "NEW")
                return false;
            if (line_puts_off(text, target.phrase.from, target.phrase.to))
                rejection = Rejected { std::string(holds_entry_and_change) };
            else {
                target_digits = target.digits;
                target_set = verb == "SET";
                given_from = std::min(given_from, target.phrase.from);
            }
            return true;
        });
        if (!rejection)
            rejection = read_given_level(text, target_digits, signal.take_profit);
        if (rejection)
            return *rejection;
        level_given_to = level_given_to || target_digits.has_value();
        target_unstated = target_digits && !target_set;
    }

    // A target label with a number after it on its line that no reading above took ("TP -> 2360",
    // "Target is 2360") is a target the post gives. A post without either level that reads as a
    // result is left to be ignored as one.
    if (!signal.take_profit && (signal.stop_loss || !result_pattern().present(text)) && gives_unread_target(text, tokens))
        return Rejected { std::string(unclear_target) };

    // "@ price" or "AT price" as the entry, unless it is the price an instruction for later waits
    // for ("Close half at 2345") or a further entry's ("Add more at 2335"): taken as a pending
    // order's entry, it would place the order there.
    if (!signal.entry_price) {
        std::optional<std::string_view> at_price;
        bool entry_timed = false;
        GrowingConditions at_conditions(text);
        LineStarts at_lines(text);
        FurtherEntryOffers at_offers(text, tokens[side_token].data());
        // Where the values taken stop standing before the match at hand: the matches come in the
        // order they stand, and a long line of levels is walked once rather than searched at each.
        size_t value_ahead = 0;
        at_price_pattern().each(text, [&](const Match& m) {
            // The values were taken in the order they stand.
            const char* value = m.group(1)->data();
            if (value_ahead > 0 && !std::less<const char*> {}(level_values[value_ahead - 1], value))
                value_ahead = 0;
            while (value_ahead < level_values.size() && std::less<const char*> {}(level_values[value_ahead], value))
                ++value_ahead;
            if (value_ahead < level_values.size() && level_values[value_ahead] == value)
                return true;
            // "News at 14:30" is no entry price, and "Buy gold at 14:30" is no entry now; nor is "at
            // 1:2 RR".
            size_t at = static_cast<size_t>(m.group(1)->data() - text.data());
            if (opens_ratio(text, at))
                return true;
            bool clock = is_clock(text, at);
            if (clock && (!entry_sentence.times_entry(at) || warns_of_news(at)))
                return true;
            size_t line = at_lines.of(m.start);
            // The offer of a further entry is the quicker to tell.
            if (at_offers.in(line, m.start) || at_conditions.holds(line, m.end))
                return true;
            // A price a result was reached at ("TP1 hit at 2360 last time", "stopped @ 2330") is no
            // entry.
            std::string_view before = word_before(text, m.start);
            if (contains(reached_words, before))
                return true;
            // Nor is where the market stands or a trade was made a pending order's price; a market
            // order opens where the market stands ("BUY GOLD NOW AT 2340").
            if (signal.order_type != SignalOrderType::Market && contains(standing_words, before))
                return true;
            entry_timed = clock;
            at_price = m.group(1);
            return false;
        });
        if (entry_timed)
            return Rejected { std::string(waits_for_time) };
        if (at_price) {
            if (runs_on(text, *at_price))
                return Rejected { std::string(invalid_price) };
            signal.entry_price = positive_number(at_price);
        }
    }

    // A stop or target written as a change ("GOLD buy: SL to 2345", "SL to 2345 on our buy") with no
    // other level beside it, or in a post that calls the trade running or updated ("GOLD buy
    // running, SL to 2345 TP to 2380"), moves the running trade of that side as often as it states a
    // new one's: opened, the trade would double the running one, so the post goes to the trader.
    // Stated with "Set" ("BUY GOLD 2340 Set SL to 2330") it is the entry's own, as "Set SL 2330" is.
    // Both levels so written ("GOLD buy: SL to 2345, TP to 2380") change the running trade as often,
    // unless a price of the entry stands before them ("BUY GOLD 2340 SL to 2330 TP to 2360"). So does
    // one alone stated with "Set" and no price of the entry before it ("GOLD buy: Set SL to 2345").
    if (level_given_to) {
        static constexpr std::array<std::string_view, 3> running = { "RUNNING", "UPDATE", "UPDATED" };
        bool unstated = stop_unstated || target_unstated;
        bool unpriced = !signal.entry_price && !price_before(text, given_from);
        bool both_as_changes = stop_unstated && target_unstated && unpriced;
        if (((unstated || unpriced) && !(signal.stop_loss && signal.take_profit)) || both_as_changes
            || std::ranges::any_of(tokens, [](std::string_view token) { return contains(running, token); }))
            return Rejected { std::string(holds_entry_and_change) };
    }

    // An entry reported cancelled is that setup called off ("BUY LIMIT GOLD @ 2340 ... - CANCELLED"),
    // as "Setup cancelled: BUY GOLD ..." is; a ticker's is refused as an instruction naming it is.
    // One of several instruments is refused as their entries are: the cancel may be another's.
    if (reports_cancelled(text, tokens, signal.symbol) && !names_the_past(tokens)) {
        if (!names_instrument(signal.symbol))
            return Rejected { std::string(unknown_instrument) };
        if (opens_further_instruments(text, signal, tokens))
            return Rejected { std::string(several_entry_instruments) };
        return ParsedManageSignal { signal.symbol, { protocol::ManageIntent { protocol::ManageIntent::CancelPending {} } } };
    }

    // A side reported running with levels ("GOLD buy running. SL 2345 TP 2380", "GOLD buy running. TP1
    // hit. Set SL 2345") restates the open trade: entered, the post would double it, and read as a
    // change it may move that trade's stop to a level it only restates.
    if ((signal.stop_loss || signal.take_profit)
        && (side_reported_running(tokens, side_token, *symbol) || levels_reported_running(text, tokens, side_token, *symbol)))
        return Rejected { std::string(holds_entry_and_change) };
    if ((signal.stop_loss || signal.take_profit) && levels_reported_booked(text, tokens, side_token, signal.symbol))
        return Ignored { "result or recap post" };

    // Validation; the first failure decides.
    if (!signal.take_profit && !signal.stop_loss) {
        if (result_pattern().present(text))
            return Ignored { "result or recap post" };
        return Rejected { "entry signal has no stop loss or take profit" };
    }
    // A side and a target reported reached ("BUY GOLD TP1 at 2350 hit") recap a trade; with no
    // stop loss to tell an entry, it is not opened again.
    if (!signal.stop_loss && reports_target_reached(text, tokens))
        return Ignored { "result or recap post" };
    // Nor with a stop, when the only target it gives, after its side, is reported reached at its
    // price and no word right after puts that in the past ("BUY GOLD 2340 SL 2330 TP 2360 HIT",
    // "Yesterday's signal: BUY GOLD ... TP 2360 HIT"): opened, the recap would trade again, and with
    // no target. "TP1: 2360 hit last time" beside an entry is a remark on an earlier trade, and so is
    // a report before the side or without a price ("TP hit ✅ Re-entry: BUY GOLD 2340 SL 2330"), or
    // one of another instrument ("EURUSD TP 1.0900 hit ✅"); one asked ("TP 2360 ✅ REACHED?") is none.
    if (!signal.take_profit
        && any_level_reached(text, tokens, target_labels, [&](size_t label, size_t word) {
               size_t from = static_cast<size_t>(tokens[label].data() - text.data()) + tokens[label].size();
               size_t to = static_cast<size_t>(tokens[word].data() - text.data());
               return label > side_token && std::any_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                          text.begin() + static_cast<std::ptrdiff_t>(to), is_digit)
                   && !report_asked(text, tokens[word])
                   && !report_of_other_instrument(text, tokens, word, signal.symbol)
                   && !report_put_in_past(text, tokens, label, word);
           }))
        return Ignored { "result or recap post" };
    // With its target given, a target reported reached after that target, priced or not ("BUY GOLD
    // 2340 SL 2330 TP 2360 / TP1 hit ✅", "... TP 2360 ✅ TP hit"), recaps the trade all the same: opened,
    // the recap would trade again. Waited for ("... / Move SL to BE after TP1 hit") it reports nothing.
    if (signal.take_profit
        && any_level_reached(text, tokens, target_labels, [&](size_t label, size_t word) {
               auto given = [&](size_t k) { return contains(target_labels, unnumbered(tokens[k])); };
               return label > side_token && std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(side_token) + 1,
                          tokens.begin() + static_cast<std::ptrdiff_t>(label),
                          [&](const std::string_view& token) { return given(static_cast<size_t>(&token - tokens.data())); })
                   && word_before(text, static_cast<size_t>(tokens[label].data() - text.data())) != "AFTER"
                   && !report_asked(text, tokens[word])
                   && !past_heads_report(text, tokens, side_token, label)
                   && !report_of_other_instrument(text, tokens, word, signal.symbol)
                   && !report_put_in_past(text, tokens, label, word);
           }))
        return Ignored { "result or recap post" };
    // A stop reported hit after the side ends the trade whatever targets it lists ("SELL GOLD 2350
    // SL 2360 TP 2330 / SL hit", "... stopped out"): opened, the recap would trade again. One before
    // the side, or put in the past by the words right after it, is an earlier trade's, as a
    // target's is ("SL hit ❌ Re-entry: BUY GOLD 2340 SL 2330", "EURUSD stopped out ❌ / BUY GOLD
    // ..."); one asked ("SL hit? Re-enter") is a condition, and one of another instrument ("SL hit on
    // EURUSD") that trade's.
    if (any_level_reached(text, tokens, stop_labels,
            [&](size_t label, size_t word) {
                // The bounded readings go first: a post of many reports reads each in constant time.
                return label > side_token && !report_asked(text, tokens[word])
                    && !past_heads_report(text, tokens, side_token, label)
                    && !report_of_other_instrument(text, tokens, word, signal.symbol)
                    && !report_put_in_past(text, tokens, label, word);
            })
        || (reports_stopped_out(text, tokens, side_token, signal.symbol) && !names_the_past(tokens)))
        return Ignored { "result or recap post" };
    if (entry_sentence.waits_for_session() || told_to_wait_for_release(text))
        return Rejected { std::string(waits_for_time) };
    if (signal.order_type != SignalOrderType::Market && !signal.entry_price)
        return Rejected { std::string(pending_without_price) };
    // One that waits for the price to reach a level, or is called pending ("Pending buy GOLD @
    // 2340"), is a pending order the post names no kind of: opened at market, it would trade at once
    // at another price.
    if (signal.order_type == SignalOrderType::Market
        && (waits_for_price(text, tokens, side_token) || compares_price_at_side(text, tokens, side_token)
            || names_kind_apart(text, tokens, side_token, "PENDING")))
        return Rejected { std::string(pending_without_price) };
    // So is one naming both kinds ("BUY LIMIT ... or BUY STOP ...", "(limit or stop)").
    if (names_both_kinds(text, tokens, side_token, pending))
        return Rejected { std::string(pending_without_price) };
    // And one whose kind is another order's ("BUY GOLD @ 2340 ... or buy stop above 2350").
    if (pending && kind_of_other_order(text, tokens, side_token, *pending))
        return Rejected { std::string(pending_without_price) };
    if (signal.stop_loss && signal.take_profit
        && std::abs(*signal.stop_loss - *signal.take_profit) <= std::numeric_limits<double>::epsilon())
        return Rejected { "stop loss and take profit must be different" };
    // A whole level ten times or more under another ("GOLD BUY NOW SL 30 TP 2360") is a distance
    // written without its unit: placed as a price, the stop lay far under the market and never
    // protected the trade.
    {
        std::array<std::optional<double>, 3> given = { signal.entry_price, signal.stop_loss, signal.take_profit };
        double low = std::numeric_limits<double>::infinity();
        double high = 0;
        for (const auto& level : given) {
            if (!level)
                continue;
            low = std::min(low, *level);
            high = std::max(high, *level);
        }
        // A distance is a whole count; prices under one of a coin ("SL 0.5 TP 9.5") lie far apart.
        if (high > 0 && high >= low * 10 && low >= 1 && low == std::floor(low))
            return Rejected { std::string(unit_levels) };
    }
    bool buy = signal.side == "BUY";
    // A market entry's bare price ("GOLD BUY 2340 SL 2350") is where the provider means it to open:
    // levels on the wrong side of it contradict the entry as they do one "@ 2340".
    // A figure far from the levels is a size ("BUY GOLD 0.01 SL 2330"), not a price.
    std::optional<double> entry = signal.entry_price;
    if (!entry && signal.order_type == SignalOrderType::Market) {
        auto bare = bare_price_at_side(text, tokens, side_token);
        double level = signal.stop_loss.value_or(signal.take_profit.value_or(0));
        if (bare && *bare * 2 > level && *bare < level * 2)
            entry = bare;
    }
    if (entry && signal.stop_loss && !(buy && *signal.stop_loss < *entry) && !(!buy && *signal.stop_loss > *entry))
        return Rejected { "stop loss is on the unsafe side of entry" };
    if (entry && signal.take_profit && !(buy && *signal.take_profit > *entry) && !(!buy && *signal.take_profit < *entry))
        return Rejected { "take profit is on the wrong side of entry" };
    // Without an entry price the levels still have to lie on their sides of the market.
    if (signal.stop_loss && signal.take_profit
        && !(buy && *signal.stop_loss < *signal.take_profit) && !(!buy && *signal.stop_loss > *signal.take_profit))
        return Rejected { "stop loss is on the unsafe side of take profit" };
    // Its own target asked reached after the side ("BUY GOLD 2340 SL 2330 TP 2360 ✅ HIT?") puts
    // the trade's result to the reader: no fresh signal, and opened it would trade again at market.
    // Read last, so what the post is refused for stands and the target asked is still its own.
    if (signal.take_profit && asks_own_target_reached(text, tokens, side_token, *signal.take_profit, signal.symbol))
        return Ignored { "result or recap post" };
    return signal;
}

// Words that may follow a list of instruments an entry opens alike ("Sell GBPJPY and USDJPY now",
// "... together", "GOLD and SILVER buy now"), besides a side word, a word of the signal's own form
// and anything but a word. Another word after the last name makes it a remark ("Buy EURUSD,
// GBPUSD looks weak").
constexpr std::array<std::string_view, 7> entry_list_closing_words = { "AT", "BOTH", "EACH", "TOGETHER", "TOO", "ALSO", "PAIRS" };

// Whether an entry post opens further instruments besides the entry's: it stands in a list of them
// ("Sell GBPJPY and USDJPY now", "Buy EURUSD, GBPUSD @ market", "GOLD and SILVER buy now"), or a
// side word stands beside another ("EURUSD buy, GBPUSD buy"). A signal opens one instrument: read
// as an entry of the one taken, the orders for the others would be lost unseen. An instrument
// named apart from the entry's ("GOLD buy now, DXY weak", "EURUSD buy, like GBPUSD yesterday"), in
// a hashtag or in a ratio is no part of the order.
bool opens_further_instruments(std::string_view text, const ParsedEntrySignal& entry, const std::vector<std::string_view>& tokens)
{
    auto side = std::ranges::find_if(tokens, [](std::string_view token) { return side_from_word(token).has_value(); });
    if (side == tokens.end())
        return false;
    // The entry's own name, where entry_symbol looks for it first: beside the side word before
    // it, then after the side word, then back from it.
    size_t side_at = static_cast<size_t>(side - tokens.begin());
    auto own_name = [&](size_t i) { return Unseparated(tokens[i]).view() == entry.symbol; };
    std::optional<size_t> own_at;
    if (side_at > 0 && own_name(side_at - 1) && side_beside(tokens[side_at - 1], *side))
        own_at = side_at - 1;
    for (size_t i = side_at + 1; !own_at && i < tokens.size(); ++i) {
        if (own_name(i))
            own_at = i;
    }
    for (size_t i = side_at; !own_at && i > 0; --i) {
        if (own_name(i - 1))
            own_at = i - 1;
    }
    if (!own_at)
        return false;
    auto offset = [&text](std::string_view part) { return static_cast<size_t>(part.data() - text.data()); };
    // A level's label is shaped like a name with digits ("TP100", "SL20") but names no instrument,
    // and an exchange before the ticker is where it trades ("BUY NASDAQ TSLA NOW").
    auto names_listed = [&text](std::string_view token) {
        bool level = (token.starts_with("TP") || token.starts_with("SL")) && std::all_of(token.begin() + 2, token.end(), is_digit);
        return !level && !contains(non_symbol_words, token) && plainly_names_instrument(token) && !names_a_venue(text, token);
    };
    // The name listed next to tokens[at] in the direction `step`, over an "and" between them.
    auto next_listed = [&](size_t at, std::ptrdiff_t step) -> std::optional<size_t> {
        size_t next = at + static_cast<size_t>(step);
        if (next < tokens.size() && tokens[next] == "AND")
            next += static_cast<size_t>(step);
        if (next >= tokens.size() || !names_listed(tokens[next]))
            return std::nullopt;
        std::string_view left = tokens[std::min(at, next)];
        size_t from = offset(left) + left.size();
        if (!lists_apart(text.substr(from, offset(tokens[std::max(at, next)]) - from)))
            return std::nullopt;
        return next;
    };
    size_t first = *own_at;
    size_t last = first;
    while (auto before = next_listed(first, -1))
        first = *before;
    while (auto after = next_listed(last, 1))
        last = *after;
    auto other = [&entry](std::string_view token) { return !same_instrument(Unseparated(token).view(), entry.symbol); };
    // A choice between instruments ("Buy EURUSD or GBPUSD") is an order for none of them.
    for (size_t i = first; i <= last; ++i) {
        if (i + 2 < tokens.size() && tokens[i + 1] == "OR" && names_listed(tokens[i + 2]) && other(tokens[i + 2]))
            return true;
        if (i >= 2 && tokens[i - 1] == "OR" && names_listed(tokens[i - 2]) && other(tokens[i - 2]))
            return true;
    }
    // A side word beside another instrument opens that one too ("EURUSD buy, GBPUSD buy").
    for (size_t i = side_at; i < tokens.size(); ++i) {
        if (!side_from_word(tokens[i]))
            continue;
        // The cheaper readings first: the gap, then whether the name is the entry's own, as it
        // mostly is beside its side.
        if (i > 0 && side_beside(tokens[i - 1], tokens[i]) && other(tokens[i - 1]) && names_listed(tokens[i - 1]))
            return true;
        if (i + 1 < tokens.size() && side_beside(tokens[i], tokens[i + 1]) && other(tokens[i + 1]) && names_listed(tokens[i + 1]))
            return true;
    }
    // Another instrument offered in brackets after the list or its side word ("Buy EURUSD (GBPUSD also
    // fine)", "EURUSD buy (GBPUSD too)") is a choice or a second entry, as after "or" or a comma; a
    // remark ("(correlated with GBPUSD)") is not.
    auto offers_in_brackets = [&](size_t at) {
        static constexpr std::array<std::string_view, 9> offering = { "ALSO", "TOO", "FINE", "OK", "OKAY", "WORKS",
            "WELL", "OR", "ALTERNATIVE" };
        size_t open = skip_blanks(text, offset(tokens[at]) + tokens[at].size());
        if (open == text.size() || text[open] != '(')
            return false;
        size_t close = std::min(text.find_first_of(")\n", open), text.size());
        bool offered = false;
        bool named = false;
        for (size_t i = at + 1; i < tokens.size() && offset(tokens[i]) < close; ++i) {
            offered = offered || contains(offering, tokens[i]);
            named = named || (names_listed(tokens[i]) && other(tokens[i]));
        }
        return offered && named;
    };
    if (offers_in_brackets(last) || (side_at == last + 1 && offers_in_brackets(side_at)))
        return true;
    bool another = false;
    for (size_t i = first; i <= last; ++i)
        another = another || other(tokens[i]);
    if (!another)
        return false;
    size_t after = skip_blanks(text, offset(tokens[last]) + tokens[last].size());
    if (after == text.size() || !is_letter(text[after]))
        return true;
    std::string_view word = word_from(text, after);
    return side_from_word(word) || contains(non_symbol_words, word) || contains(entry_list_closing_words, word);
}

// Whether the ended word `token` ("invalid", "expired") goes on, on its line, to a word or, past
// marks, a price: "Invalid: 2325", "Invalid under 2325", "expired EOD". The entry's side ("Expired
// SELL GOLD ...") and words that keep it reported ("expired already") do not.
bool ending_told_ahead(std::string_view text, std::string_view token)
{
    // A share after it ("closed half", "closed 50%") tells how much of the trade is over, not when.
    static constexpr std::array<std::string_view, 10> reporting = { "AND", "ALREADY", "NOW", "SADLY",
        "UNFORTUNATELY", "UNFILLED", "UNTRIGGERED", "HALF", "PARTIAL", "PARTIALLY" };
    size_t at = skip_blanks(text, static_cast<size_t>(token.data() - text.data()) + bare_word(token).size());
    if (at < text.size() && is_letter(text[at])) {
        std::string_view word = word_from(text, at);
        return !side_from_word(word) && !contains(reporting, word) && !result_follows(text, at);
    }
    while (at < text.size() && text[at] != '\n' && !is_letter(text[at]) && !is_digit(text[at]))
        ++at;
    if (at == text.size() || !is_digit(text[at]))
        return false;
    while (at < text.size() && (is_digit(text[at]) || text[at] == '.'))
        ++at;
    return at == text.size() || text[at] != '%';
}

// Words a cancel waits on the order not being triggered with: "if not triggered", "if it isn't filled".
constexpr std::array<std::string_view, 5> trigger_denials = { "NOT", "DOESN", "DOESNT", "ISN", "ISNT" };
constexpr std::array<std::string_view, 8> trigger_words = { "TRIGGERED", "TRIGGER", "FILLED", "FILL", "ACTIVATED",
    "ACTIVATE", "HIT", "REACHED" };

// Whether an entry read as a market one, whose own cancel waits on its order not being triggered,
// is a pending order the post names no kind of: it has a price, labelled, after "@" or right after
// the side or the word after it ("BUY GOLD 2340 SL ...", "GOLD BUY 2340"), and no word right around
// the side asks for it now or at market ("BUY GOLD NOW @ 2340", "Now: BUY GOLD", "BUY GOLD at market
// 2340"); further off such a word tells of the market ("Gold is now at 2350. BUY GOLD 2340 ...", "...
// TP 2360, price now 2350", "market is choppy"). Whether a limit or a stop waits there depends on
// where the market stands; opened at market, it traded at once at another price. `tokens`:
// tokens_of(text).
bool untriggered_at_price(std::string_view text, const ParsedEntrySignal& entry, const std::vector<std::string_view>& tokens)
{
    auto side = std::ranges::find_if(tokens, [](std::string_view token) { return side_from_word(token).has_value(); });
    if (side == tokens.end())
        return false;
    auto from = side - std::min<std::ptrdiff_t>(2, side - tokens.begin());
    auto to = side + std::min<std::ptrdiff_t>(4, tokens.end() - side);
    if (std::any_of(from, to, [&](std::string_view token) {
            std::string_view word = bare_word(token);
            // Before the side, one telling where the price stands is no ask: "Gold is now at 2350, BUY ...".
            auto after = static_cast<size_t>(word.data() - text.data()) + word.size();
            bool standing = token.data() < side->data() && word_at(text, skip_blanks(text, after), "AT");
            return (word == "MARKET" || contains(now_words, word)) && !standing;
        }))
        return false;
    if (entry.entry_price)
        return true;
    auto price_after = [&tokens](size_t k) {
        if (k + 1 >= tokens.size())
            return false;
        const char* at = tokens[k].data() + tokens[k].size();
        while (at < tokens[k + 1].data() && (*at == ' ' || *at == '\t' || *at == '\n' || *at == ':' || *at == '-'))
            ++at;
        return at < tokens[k + 1].data() && is_digit(*at);
    };
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        if (side_from_word(tokens[k]) && (price_after(k)
                || (!is_stop_loss_label(tokens[k + 1]) && !is_take_profit_label(tokens[k + 1]) && price_after(k + 1))))
            return true;
    }
    return false;
}

// Whether a pending order's kind is named only as not taken ("No buy stop.", "not a buy stop"). Beside
// an entry at a price and no word for now, the other kind may be meant ("not a buy stop": a limit).
bool pending_said_not(std::string_view text)
{
    bool said = false;
    pending_order_pattern().each(text, [&](const Match& m) {
        said = side_said_not(text, *m.group(1));
        return !said;
    });
    return said;
}

// Whether a cancel or a delete waits on the order not being triggered: "cancel if not triggered in
// 2 hours", "Cancel in 30 min if it isn't filled", "will be cancelled if not triggered".
bool cancel_waits_untriggered(const std::vector<std::string_view>& tokens)
{
    static constexpr std::array<std::string_view, 6> cancels = { "CANCEL", "CANCELLED", "CANCELED", "DELETE",
        "DELETED", "CANCELS" };
    auto cancel = std::ranges::find_if(tokens, [](std::string_view token) { return contains(cancels, token); });
    for (auto k = cancel; k != tokens.end() && k + 1 != tokens.end(); ++k) {
        if (contains(trigger_denials, *k) && contains(trigger_words, bare_word(*(k + 1))))
            return true;
    }
    return false;
}

bool cancels_in_time(const std::vector<std::string_view>& tokens);

// The words of a text, an apostrophe inside one dropped ("DON'T" is "DONT"), each with the number of
// its clause: a line, a mark ending a clause or an emoji parts them.
struct ClauseWord {
    std::string word;
    size_t clause;
};
std::vector<ClauseWord> clause_words(std::string_view text)
{
    std::vector<ClauseWord> words;
    size_t clause = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_letter(text[i]) || is_digit(text[i])) {
            if (!in_word)
                words.push_back({ {}, clause });
            words.back().word += text[i];
            in_word = true;
            continue;
        }
        size_t apostrophe = apostrophe_at(text, i);
        if (in_word && apostrophe && i + apostrophe < text.size() && is_letter(text[i + apostrophe])) {
            i += apostrophe - 1;
            continue;
        }
        in_word = false;
        if (text[i] == '\n' || ends_clause(text, i))
            ++clause;
    }
    return words;
}

// Whether a heading before the side, on its line or the worded line above it, calls the entry a
// recap or an earlier one: "Recap: BUY GOLD ...", "Results / BUY GOLD ...", "Yesterday's signal:
// BUY GOLD ...", "Previous trade - SELL ...", "Signal from yesterday BUY ...". Opened, the post
// traded again a signal given before. "Last signal" may be the newest, and a heading that calls
// the entry new or valid again ("Yesterday's setup is valid again, BUY GOLD NOW") gives it anew.
bool entry_headed_as_past(std::string_view text)
{
    size_t side_at = first_side_at(text);
    if (side_at == text.size())
        return false;
    size_t start = line_start(text, side_at);
    auto worded = [](std::string_view line) { return std::ranges::any_of(line, [](char c) { return is_letter(c); }); };
    if (!worded(text.substr(start, side_at - start))) {
        // The nearest line above with a word in it heads the entry.
        for (size_t end = start; end > 0;) {
            size_t line_end = end - 1;
            size_t from = line_end == 0 ? 0 : line_start(text, line_end - 1);
            if (worded(text.substr(from, line_end - from))) {
                start = from;
                break;
            }
            end = from;
        }
    }
    static constexpr std::array<std::string_view, 5> recaps = { "RECAP", "RECAPS", "RESULTS", "RECAPPED", "REMINDER" };
    static constexpr std::array<std::string_view, 6> earlier = { "YESTERDAY", "YESTERDAYS", "PREVIOUS", "EARLIER",
        "OLD", "OLDER" };
    static constexpr std::array<std::string_view, 10> signals = { "SIGNAL", "SIGNALS", "TRADE", "TRADES", "SETUP",
        "CALL", "CALLS", "ENTRY", "POSITION", "IDEA" };
    // Words a heading of that kind may hold besides; any other ("Previous trade closed. BUY ...",
    // "Yesterday's setup is valid again, BUY ...") makes it a sentence of its own.
    static constexpr std::array<std::string_view, 16> heading = { "FROM", "OF", "THE", "OUR", "MY", "DAILY", "WEEKLY",
        "MONTHLY", "WEEK", "WEEKS", "DAY", "DAYS", "TODAYS", "TODAY", "VIP", "FREE" };
    // A day of the week names an earlier signal only after "from" ("Signal from Monday"): "Monday
    // signal:" or "Friday's trade" may head the one given today. "Last" does with a span ("Last week's signal"), and
    // "Already in:" calls the entry taken.
    static constexpr std::array<std::string_view, 14> days = { "MONDAY", "MONDAYS", "TUESDAY", "TUESDAYS", "WEDNESDAY",
        "WEDNESDAYS", "THURSDAY", "THURSDAYS", "FRIDAY", "FRIDAYS", "SATURDAY", "SATURDAYS", "SUNDAY", "SUNDAYS" };
    static constexpr std::array<std::string_view, 4> last_spans = { "WEEK", "WEEKS", "NIGHT", "NIGHTS" };
    auto words = clause_words(text.substr(start, side_at - start));
    auto word = [&words](size_t k) -> std::string_view { return k < words.size() ? std::string_view(words[k].word) : std::string_view(); };
    bool past = false;
    for (size_t k = 0; k < words.size(); ++k) {
        std::string_view w = words[k].word;
        bool signal = contains(signals, w);
        bool day = contains(days, w);
        bool last_span = w == "LAST" && contains(last_spans, word(k + 1));
        bool already_in = (w == "ALREADY" && word(k + 1) == "IN") || (w == "IN" && k > 0 && word(k - 1) == "ALREADY");
        if (!contains(recaps, w) && !contains(earlier, w) && !signal && !contains(heading, w) && !names_instrument(w)
            && !day && !last_span && !already_in && !(contains(last_spans, w) && k > 0 && word(k - 1) == "LAST"))
            return false;
        // "Recap", "Yesterday:", "Yesterday's signal", "Previous trade", "Signal from yesterday".
        past = past || contains(recaps, w) || last_span || already_in
            || (contains(earlier, w) && (words.size() == 1 || contains(signals, word(k + 1))))
            || (signal && word(k + 1) == "FROM" && (contains(earlier, word(k + 2)) || contains(days, word(k + 2))));
    }
    return past;
}

// Whether a word before the side in its clause makes the entry only a thought: "Possible buy GOLD
// ...", "Potential setup: SELL ...", "Maybe buy", "We might buy", "Gold could be a buy", "Watch for
// sell ...", "Watching GOLD for a buy", "Example: BUY ...", "Forecast: GOLD BUY ...". No channel asks
// for a trade so: opened, the post traded an idea the channel did not give as a signal.
bool entry_only_thought(std::string_view text)
{
    size_t side_at = first_side_at(text);
    if (side_at == text.size())
        return false;
    size_t start = line_start(text, side_at);
    size_t side_end = side_at;
    while (side_end < text.size() && is_letter(text[side_end]))
        ++side_end;
    // "Watch" only before "for": "Watch this: BUY GOLD NOW" calls for the reader's eye.
    static constexpr std::array<std::string_view, 19> thoughts = { "POSSIBLE", "POSSIBLY", "POTENTIAL",
        "POTENTIALLY", "MAYBE", "PERHAPS", "MIGHT", "COULD", "WATCHING", "WATCHLIST", "EXAMPLE", "EDUCATIONAL", "DEMO",
        "BACKTEST", "FORECAST", "PREDICTION", "HYPOTHETICAL", "CONSIDERING", "THINKING" };
    auto words = clause_words(text.substr(start, side_end - start));
    for (size_t k = 0; k + 1 < words.size(); ++k) {
        if (words[k].clause != words.back().clause)
            continue;
        std::string_view w = words[k].word;
        if (contains(thoughts, w) || (w == "WATCH" && words[k + 1].word == "FOR"))
            return true;
    }
    return false;
}

// Whether words before the side call the entry off or say it is no signal: "Not a signal: BUY ...",
// "Do not take: BUY ...", "Skip this one: BUY ...", "We skip the buy on GOLD ...", "Ignore this
// signal BUY ...", "Wrong post, ignore. BUY ...", "Too late to buy GOLD ...", "Test: BUY ...".
// "Ignore the previous: BUY ..." calls off another post, and "Test of 2330 held" tells of the chart.
bool entry_called_off(std::string_view text)
{
    size_t side_at = first_side_at(text);
    if (side_at == text.size())
        return false;
    size_t side_end = side_at;
    while (side_end < text.size() && is_letter(text[side_end]))
        ++side_end;
    auto words = clause_words(text.substr(0, side_end));
    auto word = [&words](size_t k) -> std::string_view { return k < words.size() ? words[k].word : std::string_view(); };
    // Whether word `k` ends its clause before the side, or only "this", "it" or "one" stand after it.
    auto ends = [&](size_t k) {
        size_t next = k + 1;
        while (next + 1 < words.size() && words[next].clause == words[k].clause
            && (word(next) == "THIS" || word(next) == "IT" || word(next) == "ONE"))
            ++next;
        return next + 1 == words.size() || words[next].clause != words[k].clause;
    };
    static constexpr std::array<std::string_view, 5> posts = { "SIGNAL", "POST", "MESSAGE", "TRADE", "ONE" };
    for (size_t k = 0; k + 1 < words.size(); ++k) {
        std::string_view w = word(k);
        bool same = words[k + 1].clause == words[k].clause;
        // "Not a signal", "No signal".
        if ((w == "NOT" && same && word(k + 1) == "A" && word(k + 2) == "SIGNAL") || (w == "NO" && same && word(k + 1) == "SIGNAL"))
            return true;
        // "Do not take:", "Don't take this".
        bool denied = w == "DONT" || (w == "NOT" && k > 0 && word(k - 1) == "DO");
        if (denied && same && word(k + 1) == "TAKE" && ends(k + 1))
            return true;
        // "Skip this one", "Skip the buy", "Ignore this signal", "Wrong post, ignore"; "Don't skip this
        // one" asks for it.
        bool denied_before = k > 0 && (word(k - 1) == "DONT" || word(k - 1) == "NOT" || word(k - 1) == "NEVER");
        if ((w == "SKIP" || w == "IGNORE" || w == "DISREGARD") && !denied_before) {
            std::string_view next = same ? word(k + 1) : std::string_view();
            std::string_view after = k + 2 < words.size() && words[k + 2].clause == words[k].clause ? word(k + 2) : std::string_view();
            if (ends(k) || next == "THIS" || next == "IT"
                || (next == "THE" && (contains(posts, after) || side_from_word(after))))
                return true;
        }
        // "Not too late to buy" asks for it.
        if (w == "TOO" && same && word(k + 1) == "LATE" && !denied_before)
            return true;
        // "Test:", "Test message", "TEST" on a line of its own; "Support test ✅" tells of the chart.
        bool opens = k == 0 || words[k - 1].clause != words[k].clause;
        if (w == "TEST" && opens && (contains(posts, word(k + 1)) || ends(k)))
            return true;
    }
    return false;
}

constexpr std::string_view held_back = "entry waits for the channel's go-ahead";

// Whether the post holds its entry back for a go-ahead still to come: "Not yet", "Don't enter yet",
// "Do not enter now", "Wait for confirmation", "enter on confirmation", "wait for my signal to enter",
// "wait for the H1 candle close". Opened now, the trade went in before the channel said so. "Not yet
// hit" or "wait for TP" tell of the trade once in, "wait for my signal to close" of its end, and
// "wait for confirmation before adding more" of more of it.
bool entry_held_back(std::string_view text)
{
    static constexpr std::array<std::string_view, 4> holding_words = { "YET", "NOW", "CONFIRM", "WAIT" };
    if (!holds_any(text, holding_words))
        return false;
    static constexpr std::array<std::string_view, 5> entering = { "ENTER", "JUMP", "OPEN", "EXECUTE", "PLACE" };
    static constexpr std::array<std::string_view, 5> taken = { "IT", "THIS", "ENTRY", "TRADE", "SIGNAL" };
    static constexpr std::array<std::string_view, 9> confirmations = { "CONFIRMATION", "CONFIRMATIONS", "CONFIRM",
        "SIGNAL", "RETEST", "PULLBACK", "BREAKOUT", "REJECTION", "CANDLE" };
    static constexpr std::array<std::string_view, 8> awaiting = { "ON", "UPON", "AFTER", "FOR", "NEED", "NEEDS",
        "AWAITING", "PENDING" };
    static constexpr std::array<std::string_view, 8> fillers = { "A", "AN", "THE", "MY", "OUR", "SOME", "PROPER",
        "CLEAR" };
    auto words = clause_words(text);
    auto word = [&words](size_t k) -> std::string_view { return k < words.size() ? words[k].word : std::string_view(); };
    auto same_clause = [&words](size_t a, size_t b) { return b < words.size() && words[a].clause == words[b].clause; };
    for (size_t k = 0; k < words.size(); ++k) {
        std::string_view w = word(k);
        // "Not yet" opening a clause of its own, or before the entry it holds ("not yet in"); "TP2
        // not yet" tells of a target.
        if (w == "NOT" && (k == 0 || !same_clause(k - 1, k)) && word(k + 1) == "YET" && same_clause(k, k + 1)
            && (!same_clause(k, k + 2) || word(k + 2) == "IN" || word(k + 2) == "ENTER"))
            return true;
        // "Don't enter yet", "Do not jump in now", "Don't take it yet".
        bool denied = w == "DONT" || (w == "NOT" && k > 0 && word(k - 1) == "DO" && same_clause(k - 1, k));
        if (denied && same_clause(k, k + 1)
            && (contains(entering, word(k + 1)) || (word(k + 1) == "TAKE" && same_clause(k, k + 2) && contains(taken, word(k + 2))))) {
            for (size_t j = k + 2; j < k + 6 && same_clause(k, j); ++j) {
                if (word(j) == "YET" || word(j) == "NOW")
                    return true;
            }
        }
        // "Wait for confirmation", "on confirmation", "wait for the H1 candle close".
        bool waits = (w == "WAIT" || w == "WAITING") && word(k + 1) == "FOR" && same_clause(k, k + 1);
        if (!waits && !(contains(awaiting, w) && (word(k + 1).starts_with("CONFIRMATION"))))
            continue;
        // "Wait for" is read from its "wait".
        if (!waits && w == "FOR" && k > 0 && (word(k - 1) == "WAIT" || word(k - 1) == "WAITING"))
            continue;
        // "Don't wait for confirmation", "No need to wait for a retest" ask for the entry now.
        static constexpr std::array<std::string_view, 5> denials = { "DONT", "NOT", "NO", "NEVER", "NEED" };
        if (k > 0 && same_clause(k - 1, k) && (contains(denials, word(k - 1)) || (word(k - 1) == "TO" && k > 1 && word(k - 2) == "NEED")))
            continue;
        size_t j = k + 1 + (waits ? 1 : 0);
        while (same_clause(k, j) && contains(fillers, word(j)))
            ++j;
        // A chart's candle: "H1", "M15", "4H".
        if (same_clause(k, j) && word(j).size() <= 3 && std::ranges::any_of(word(j), is_digit))
            ++j;
        if (!same_clause(k, j) || !contains(confirmations, word(j)))
            continue;
        // What the wait is for may be the trade's end or more of it ("wait for my signal to close",
        // "wait for confirmation before adding more").
        static constexpr std::array<std::string_view, 7> further = { "PROFIT", "PROFITS", "ADD", "ADDING", "MORE",
            "SCALE", "REENTRY" };
        bool other_move = false;
        for (size_t n = j + 1; n < words.size() && same_clause(k, n); ++n)
            other_move = other_move || contains(closing_words, word(n)) || contains(further, word(n));
        if (!other_move)
            return true;
    }
    return false;
}

// The outcome, with an entry refused that is put off to a later day or is one of several, and one
// reported expired or no longer valid ("SELL GOLD 2350 ... expired", "Expired: SELL GOLD ...", "...
// - invalid ❌") ignored: the post reports on a setup the channel gave before, as a stop reported
// hit does, and opened it would trade what the channel calls off. Said to come, denied or asked
// ("expires at 18:00", "not expired", "Expired?") it reports nothing, as a cancel does. A market
// entry at a price whose cancel waits on it not being triggered, or is told with when it falls, is
// refused (untriggered_at_price).
// `tokens`: tokens_of(text).
ParseOutcome entered_now(std::string_view text, ParseOutcome outcome, const std::vector<std::string_view>& tokens)
{
    const auto* entry = std::get_if<ParsedEntrySignal>(&outcome);
    if (!entry)
        return outcome;
    // Most entries hold none of the words, and are not read for them.
    if (text.find("EXPIRED") != std::string_view::npos || text.find("INVALID") != std::string_view::npos
        || text.find("VOID") != std::string_view::npos || text.find("CLOSED") != std::string_view::npos) {
        // So is one reported closed ("BUY GOLD 2340 SL 2330 TP 2360 - closed ✅"): the trade is over.
        static constexpr std::array<std::string_view, 5> ended_words = { "EXPIRED", "INVALID", "INVALIDATED", "VOID",
            "CLOSED" };
        // One that goes on to tell where or when the setup ends ("Invalid: 2325", "Invalid under
        // 2325", "invalid on H1 close below 2325", "expired EOD") is the entry's own invalidation,
        // no report: only a mark, the line's end or the entry itself may follow.
        // Beside a market entry, a limit reported expired ("Limit expired - BUY GOLD NOW ...") is the
        // order this one replaces.
        // So is one before the side with a new signal named between: "Signal expired ❌ New signal:
        // BUY GOLD ...", "Expired ❌ Re-entry: BUY GOLD ...".
        static constexpr std::array<std::string_view, 4> renewing = { "NEW", "REENTRY", "UPDATED", "UPDATE" };
        bool market = entry->order_type == SignalOrderType::Market;
        auto side = std::ranges::find_if(tokens, [](std::string_view token) { return side_from_word(token).has_value(); });
        std::vector<std::string_view> reported;
        reported.reserve(tokens.size());
        for (auto token = tokens.begin(); token != tokens.end(); ++token) {
            // A word opening with none of the ended words' letters is none of them, nor "CLOSED":
            // the bare word is the token's start.
            if (char first = token->front(); first != 'E' && first != 'I' && first != 'V' && first != 'C') {
                reported.push_back(*token);
                continue;
            }
            bool renewed = token < side && std::any_of(token + 1, side, [](std::string_view word) {
                return contains(renewing, strip_symbol_separators(bare_word(word)));
            });
            size_t token_at = static_cast<size_t>(token->data() - text.data());
            bool share_closed = bare_word(*token) == "CLOSED" && contains(closed_shares, word_before(text, token_at))
                && !closed_names_other_instrument(text, token_at + token->size(), entry->symbol);
            if (!contains(ended_words, bare_word(*token)) || share_closed
                || (!ending_told_ahead(text, *token) && !renewed
                    && !(market && word_before(text, token_at) == "LIMIT")))
                reported.push_back(*token);
        }
        if (reports_cancelled(text, reported, entry->symbol, ended_words) && !names_the_past(tokens))
            return Ignored { "result or recap post" };
    }
    if (entry_put_off(text))
        return Rejected { "entry is put off to a later day" };
    if (entry_headed_as_past(text))
        return Ignored { "result or recap post" };
    if (entry_only_thought(text) || entry_called_off(text))
        return Ignored { "no trading instruction" };
    if (entry_held_back(text))
        return Rejected { std::string(held_back) };
    if (entry->order_type == SignalOrderType::Market
        && (cancel_waits_untriggered(tokens) || cancels_in_time(tokens) || pending_said_not(text))
        && untriggered_at_price(text, *entry, tokens))
        return Rejected { std::string(pending_without_price) };
    if (opens_further_instruments(text, *entry, tokens))
        return Rejected { std::string(several_entry_instruments) };
    if (entry->order_type != SignalOrderType::Market)
        std::get<ParsedEntrySignal>(outcome).expires_after_seconds = pending_time_limit(text);
    return outcome;
}

ParseOutcome entry_signal(std::string_view text) { return entry_signal(text, tokens_of(text)); }

ParseOutcome entered_now(std::string_view text, ParseOutcome outcome)
{
    if (!std::holds_alternative<ParsedEntrySignal>(outcome))
        return outcome;
    return entered_now(text, std::move(outcome), tokens_of(text));
}

bool is_complete(const ParsedEntrySignal& entry) { return entry.stop_loss && entry.take_profit; }

// The entry a part of a post reads as on its own, if it reads as one.
std::optional<ParsedEntrySignal> entry_alone(std::string_view part)
{
    ParseOutcome read = entry_signal(part);
    if (auto* entry = std::get_if<ParsedEntrySignal>(&read))
        return std::move(*entry);
    return std::nullopt;
}

// Whether a part of a post holds an entry of its own: one it reads as, with both its levels where
// `complete` asks, or one refused only as a pending order of no kind or price that gives a level
// all the same ("Then BUY GOLD 2335 SL 2325 TP 2350. Limit or stop, your call"). Beside a change
// or a close, carried out alone, those would drop it.
bool holds_entry(std::string_view part, bool complete)
{
    ParseOutcome read = entry_signal(part);
    if (const auto* entry = std::get_if<ParsedEntrySignal>(&read))
        return !complete || is_complete(*entry);
    const auto* refused = std::get_if<Rejected>(&read);
    return refused && refused->reason == pending_without_price && gives_level(part);
}

// Words that tell a post is about a trade already running: its progress ("TP1 hit", "running
// +40") or an update of it ("Update: move SL to 2345").
constexpr std::array<std::string_view, 9> running_trade_words = {
    "HIT", "REACHED", "SMASHED", "RUNNING", "SECURED", "BANKED", "CLOSED", "UPDATE", "UPDATED",
};

bool restates_running_trade(std::string_view text)
{
    auto tokens = tokens_of(text);
    return std::any_of(tokens.begin(), tokens.end(), [text](std::string_view token) {
        if (!contains(running_trade_words, token))
            return false;
        // "Update" right before a stop or target is the verb of a change ("BUY GOLD 2340 SL 2330
        // update TP to 2360"), as "move" or "new" is, and tells nothing of the rest of the post.
        if (token != "UPDATE")
            return true;
        size_t end = static_cast<size_t>(token.data() - text.data()) + token.size();
        if (end == text.size() || (text[end] != ' ' && text[end] != '\t'))
            return true;
        std::string_view next = word_from(text, skip_blanks(text, end));
        bool level = next == "SL" || next == "STOP" || next == "STOPLOSS" || next == "TARGET" || next == "TARGETS"
            || (next.starts_with("TP") && std::all_of(next.begin() + 2, next.end(), is_digit));
        return !level;
    });
}

// Whether a stop or target is reported as already changed ("SL moved to 2345", "TP changed"): a
// post that does so is about a running trade, whatever entry it repeats.
bool reports_level_change(std::string_view text)
{
    static constexpr std::array<std::string_view, 8> changed = {
        "MOVED", "CHANGED", "ADJUSTED", "UPDATED", "RAISED", "LOWERED", "TRAILED", "SHIFTED",
    };
    auto is_level = [](std::string_view token) {
        return token == "SL" || token == "STOP" || token == "LOSS" || token == "STOPLOSS" || token == "TARGET"
            || (token.starts_with("TP") && std::all_of(token.begin() + 2, token.end(), is_digit));
    };
    // A text without the letters of any of the words is not cut into words.
    static const Keywords changes { changed };
    if (changes.next(text, 0) == std::string_view::npos)
        return false;
    auto tokens = tokens_of(text);
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (contains(changed, tokens[i]) && is_level(tokens[i - 1]))
            return true;
    }
    return false;
}

// A post that reads as a complete entry and whose only instructions are a new stop or target may
// state the entry's own levels ("Set SL 2340", "Set TP: 2370") or advise a trailing stop ("Trail
// stop 5"): then it is that entry. A post that tells it is about the running trade ("Update:",
// "TP1 hit") is that trade's change and opens no second one; a trailing distance it cannot carry
// out, so it is refused. Any other stop or target phrase beside a complete entry is unclear:
// carried out, it would change an open trade while the new one is lost, and read as the entry, an
// update that restates a running trade ("GOLD BUY, new SL 2345, TP 2370") would open a second one;
// so the post is refused. So is an entry that only a stop phrase makes unclear ("SL 2340" and
// "Adjust SL 2342"). Anything else, a post without a complete entry included, is left to
// management.
// Whether an entry is refused because it waits, for a time of day, for a price it does not give, or
// as a stop-limit order at its stop.
bool refused_for_waiting(const ParseOutcome& read)
{
    const auto* refused = std::get_if<Rejected>(&read);
    return refused
        && (refused->reason == waits_for_time || refused->reason == "pending order has no entry price"
            || refused->reason == stop_limit_order);
}

// The text with the phrases of a new stop or target blanked.
std::string without_level_phrases(std::string_view text, const Management& found)
{
    std::string rest(text);
    for (const auto& phrase : { found.stop, found.target }) {
        if (phrase)
            rest.replace(phrase->from, phrase->to - phrase->from, phrase->to - phrase->from, ' ');
    }
    return rest;
}

std::optional<ParseOutcome> entry_with_stop_or_target_phrase(std::string_view text, const Management& found)
{
    using Intent = protocol::ManageIntent;
    bool only_levels = std::all_of(found.intents.begin(), found.intents.end(), [](const Intent& intent) {
        return std::holds_alternative<Intent::SetStop>(intent.value)
            || std::holds_alternative<Intent::SetTarget>(intent.value);
    });
    if (!only_levels)
        return std::nullopt;
    // An entry that lacks a level the phrases give ("BUY GOLD 2340 SL 2330 new TP to 2360") is an
    // entry post beside a change all the same: read as the change, the entry would be lost.
    auto completed = [&found](const ParsedEntrySignal& read) {
        return (read.stop_loss || (found.stop && !found.trailing)) && (read.take_profit || found.target);
    };
    ParseOutcome outcome = entry_signal(text);
    const auto* entry = std::get_if<ParsedEntrySignal>(&outcome);
    bool lacks_level = entry && !is_complete(*entry);
    auto states_levels_of = [&found](const ParsedEntrySignal* read) {
        return std::all_of(found.intents.begin(), found.intents.end(), [&](const Intent& intent) {
            if (const auto* stop = std::get_if<Intent::SetStop>(&intent.value))
                return found.trailing || (found.stop->states && stop->price == read->stop_loss);
            const auto& target = std::get<Intent::SetTarget>(intent.value);
            return found.target->states && target.price == read->take_profit;
        });
    };
    auto states_own_levels = [&] { return states_levels_of(entry); };
    auto without_phrases = [&] { return without_level_phrases(text, found); };
    // An entry read with one level beside a change of a level at another price ("BUY GOLD 2340 /
    // SL 2330 / Move SL to 2335") holds both, as a complete one does; read as the change, the
    // entry would be lost. Stating its own level ("Set SL to 2330") it is the entry alone; under an
    // update word it is the running trade's, as before.
    auto beside_change = [&](const ParsedEntrySignal* read, const ParseOutcome& as_read) -> std::optional<ParseOutcome> {
        if (restates_running_trade(text) || found.trailing)
            return std::nullopt;
        if (states_levels_of(read))
            return as_read;
        return Rejected { std::string(holds_entry_and_change) };
    };
    if (lacks_level && !completed(*entry))
        return beside_change(entry, outcome);
    if (!entry) {
        // An entry that states its own levels ("Set SL 2330") and is reported ended or cancelled is
        // that recap or cancel: read as a change, it moved the running trade's levels. Phrases that
        // follow a report of the running trade after the side ("GOLD buy running. TP 1 hit, Set SL
        // 2345") state no entry's levels: they are the change. A report before the side heads the
        // entry ("Update: BUY LIMIT GOLD @ 2340 Set SL 2330 ... cancelled"). Without a side before
        // them the phrases are the change ("TP1 hit ✅ set SL 2345", "set tp 2350 / Hit like"),
        // unless no report comes before them and a level is reported reached after them ("XAUUSD Set
        // SL 2330 Set TP 2360 ✅ TP hit"), or the setup they give is reported ended right after them
        // ("GOLD Set SL 2330 TP 2360 cancelled", "XAUUSD Set SL 2330 TP 2360 - stopped out"): a
        // report of an ended setup is no change.
        bool own_levels = (!found.stop || found.stop->states) && (!found.target || found.target->states);
        size_t first_phrase = std::min(found.stop ? found.stop->from : text.size(),
            found.target ? found.target->from : text.size());
        size_t last_phrase = std::max(found.stop ? found.stop->to : 0, found.target ? found.target->to : 0);
        enum class Beside { change, recap, recap_and_change, ended };
        // The instrument named first, before any report after the phrases, is the setup's: a
        // report of another ("SL hit on EURUSD", "EURUSD stopped out") is none of it.
        auto setup_symbol = [&](const std::vector<std::string_view>& tokens) {
            static constexpr std::array<std::string_view, 6> report_words = { "HIT", "REACHED", "SMASHED", "STOPPED",
                "CANCELLED", "CANCELED" };
            for (std::string_view token : tokens) {
                std::string_view word = bare_word(token);
                if (token.data() >= text.data() + first_phrase && contains(report_words, word))
                    break;
                if (plainly_names_instrument(word))
                    return strip_symbol_separators(word);
            }
            return std::string();
        };
        auto beside = [&] {
            auto tokens = tokens_of(text);
            auto side = std::find_if(tokens.rbegin(), tokens.rend(), [&](std::string_view token) {
                return token.data() < text.data() + first_phrase && side_from_word(token).has_value();
            });
            if (side != tokens.rend()) {
                size_t side_at = static_cast<size_t>(side->data() - text.data());
                return restates_running_trade(text.substr(side_at, first_phrase - side_at)) ? Beside::change
                                                                                            : Beside::recap;
            }
            if (restates_running_trade(text.substr(0, first_phrase)))
                return Beside::change;
            std::string symbol = setup_symbol(tokens);
            // The level reached is one the post gave before ("Set TP 2360 ✅ TP hit"); one it did not
            // give is the running trade's ("Set SL 2345 on GOLD / TP1 hit ✅", "Set SL 2345 / TP2 2380
            // / TP1 hit ✅"), whose change the phrases are. Where each label of a kind first stands,
            // by its number (0 for none), is read once.
            auto label_of = [&tokens](size_t k) {
                std::string_view name = bare_word(tokens[k]);
                size_t digits = 0;
                while (digits < name.size() && is_digit(name[name.size() - 1 - digits]))
                    ++digits;
                size_t number = digits == 1 ? static_cast<size_t>(name.back() - '0') : 0;
                return std::pair { name.substr(0, name.size() - digits), number };
            };
            using FirstLabels = std::array<size_t, 10>;
            auto first_labels = [&](std::span<const std::string_view> labels) {
                FirstLabels first;
                first.fill(tokens.size());
                for (size_t k = 0; k < tokens.size(); ++k) {
                    auto [name, number] = label_of(k);
                    if (std::ranges::find(labels, name) != labels.end())
                        first[number] = std::min(first[number], k);
                }
                return first;
            };
            // Levels told after the report are a change after it ("Set TP1 2360 ✅ TP1 hit / Set SL
            // 2345"): the post is a recap and a change, which are not told apart.
            // A label reported reached there ("... / TP2 hit ✅") is another report, no change.
            static constexpr std::array<std::string_view, 3> reached = { "HIT", "REACHED", "SMASHED" };
            auto reports = [&](size_t k) {
                return (k + 1 < tokens.size() && contains(reached, bare_word(tokens[k + 1])))
                    || (k + 2 < tokens.size() && contains(reached, bare_word(tokens[k + 2])));
            };
            size_t last_level = 0;
            for (size_t k = tokens.size(); k > 0; --k) {
                if (contains(level_words, unnumbered(tokens[k - 1])) && !reports(k - 1)) {
                    last_level = k - 1;
                    break;
                }
            }
            // A target without a number moved "to" a price on an earlier line than a numbered one
            // reported reached ("Set TP to 2380 / TP1 hit ✅") is the running trade's next target, not
            // the one reached: the report below tells why it moves. Beside a stop set too ("Set SL
            // 2330 Set TP to 2360") the two may be a setup's levels, and stay the recap.
            auto moved_above = [&](size_t set, size_t label) {
                return !found.stop && set < label && bare_word(tokens[set + 1]) == "TO"
                    && std::find(tokens[set].data(), tokens[label].data(), '\n') != tokens[label].data();
            };
            auto given_before = [&](const FirstLabels& first) {
                return [&](size_t label, size_t word) {
                    size_t number = label_of(label).second;
                    // A label without a number stands for any of its kind.
                    size_t given = number == 0          ? std::ranges::min(first)
                        : moved_above(first[0], label) ? first[number]
                                                        : std::min(first[0], first[number]);
                    return label > given && tokens[label].data() >= text.data() + first_phrase
                        && !report_of_other_instrument(text, tokens, word, symbol);
                };
            };
            FirstLabels targets = first_labels(target_labels);
            size_t reported = tokens.size();
            auto recapped = [&](const FirstLabels& first) {
                return [&, given = given_before(first)](size_t label, size_t word) {
                    reported = label;
                    return given(label, word);
                };
            };
            // A stop reported hit after them ended the trade, whichever stop the post gave ("Set TP
            // 2380 / SL hit ❌"): no running trade's change is meant.
            auto stopped = [&](size_t label, size_t word) {
                reported = label;
                return tokens[label].data() >= text.data() + first_phrase
                    && !report_of_other_instrument(text, tokens, word, symbol);
            };
            if (any_level_reached(text, tokens, target_labels, recapped(targets))
                || any_level_reached(text, tokens, stop_labels, stopped))
                return last_level > reported ? Beside::recap_and_change : Beside::recap;
            return setup_reported_ended(text, tokens, last_phrase, symbol) ? Beside::ended : Beside::change;
        };
        const auto* ignored = std::get_if<Ignored>(&outcome);
        bool managed = std::holds_alternative<ParsedManageSignal>(outcome);
        if (own_levels && !found.trailing && (managed || ignored)) {
            Beside read = beside();
            bool recap = managed || ignored->reason == "result or recap post";
            if ((read == Beside::recap && recap) || (read == Beside::ended && ignored))
                return outcome;
            if (read == Beside::recap_and_change && recap)
                return Rejected { std::string(holds_entry_and_change) };
        }
        if (!std::holds_alternative<Rejected>(outcome))
            return std::nullopt;
        std::string rest = without_phrases();
        ParseOutcome without = entry_signal(rest);
        const auto* stated = std::get_if<ParsedEntrySignal>(&without);
        // A side whose only level is set as a change ("GOLD buy: Set SL to 2345") is refused as one
        // written without "Set" is ("GOLD buy: SL to 2345"): read as the change, it would move the
        // running trade for a post that may open a new one.
        if (!stated && !restates_running_trade(text) && std::get<Rejected>(outcome).reason == holds_entry_and_change)
            return outcome;
        // An entry refused only for the instrument it names in a sentence apart ("TSLA. BUY NOW SL 240
        // TP 260 / Moving SL to 2345") is a new entry with its levels all the same, as "GOLD. BUY NOW
        // ..." is: read as the change, the running trade moved for a post that opens another.
        const auto* unnamed = std::get_if<Rejected>(&without);
        if (unnamed && unnamed->reason == missing_symbol && !found.trailing && !restates_running_trade(text)
            && gives_level(rest))
            return Rejected { std::string(holds_entry_and_change) };
        // Nor is an entry refused for waiting, for a time ("BUY XAUUSD at London open / Set SL 2340") or
        // for a price it does not give ("BUY LIMIT GOLD 2340 / SL 2330 / Move SL to 2335"), the
        // running trade's change: read so, it would move that trade for a post that opens another later.
        auto waits = refused_for_waiting;
        // Under an update word the post may restate the running trade: its change acts, unless it only
        // states levels, as an entry does ("Signal update / BUY XAUUSD at the open 2335 / Set SL 2328").
        if (waits(outcome) || waits(without)) {
            if (!restates_running_trade(text))
                return waits(outcome) ? outcome : without;
            if (found.trailing || ((!found.stop || found.stop->states) && (!found.target || found.target->states)))
                return Rejected { std::string(holds_entry_and_change) };
            return std::nullopt;
        }
        // An entry whose own level cannot be read ("BUY GOLD 2340 SL below 2330 Set TP to 2360") is
        // refused for it: read as the change, the entry would be lost and the running trade moved. So
        // is a post restating the running trade or reporting it ("Signal update / BUY XAUUSD 2335 /
        // Set SL 2328 / TP 2,350", "... Set SL 2330 TP 2,360 / SL hit ❌"): a refused price refuses
        // the whole message, and the change beside it may be a trade's that ended.
        // A level given twice counts only without the phrases: with them it may be the phrase's own.
        auto unreadable_level = [](const ParseOutcome& read, bool doubled) {
            static constexpr std::array<std::string_view, 7> reasons = { unclear_stop, unclear_target, invalid_price,
                unit_levels, "prices must be positive finite numbers", "multiple stop loss values are ambiguous",
                "multiple entry values are ambiguous" };
            const auto* refused = std::get_if<Rejected>(&read);
            return refused && contains(reasons, std::string_view(refused->reason))
                && (doubled || !refused->reason.starts_with("multiple"));
        };
        if (!stated && unreadable_level(without, true))
            return without;
        // Refused for its own level with the phrases, and a report without them ("BUY LIMIT GOLD @
        // 2340 Set SL 2330 TP above 2360 / SL hit ❌"), the post states the levels of a trade reported
        // ended. Only phrases that state levels ("Set SL 2330") may be the entry's: a change ("GOLD
        // buy running +50 pips / Move SL to 2345") is unread as an entry's stop, and is the report's.
        if (!stated && own_levels && unreadable_level(outcome, false) && std::holds_alternative<Ignored>(without))
            return outcome;
        // Read apart from a stop it states again and reported cancelled ("BUY GOLD 2340 SL 2330 Set SL
        // 2330 cancelled"), the post is that setup called off, as it is without the phrase: read as
        // the change, it moved the running trade's stop to the level of a setup no longer meant. A
        // level the phrases only double is all they add; one at another price ("SL 2330 Set SL 2335
        // cancelled") may be a change, and the post is refused as the entry beside it is.
        auto doubled = [&] {
            auto given_apart = [&rest](double price) {
                for (size_t at = 0; at < rest.size();) {
                    size_t end = is_digit(rest[at]) ? number_end(rest, at) : at + 1;
                    if (end > at + 1 && to_number(std::string_view(rest).substr(at, end - at)) == price)
                        return true;
                    at = end;
                }
                return false;
            };
            return std::ranges::all_of(found.intents, [&](const Intent& intent) {
                if (const auto* stop = std::get_if<Intent::SetStop>(&intent.value))
                    return given_apart(stop->price);
                return given_apart(std::get<Intent::SetTarget>(intent.value).price);
            });
        };
        bool restated = own_levels && !found.trailing && std::get<Rejected>(outcome).reason.starts_with("multiple")
            && !stop_move(rest);
        if (!stated && restated && std::holds_alternative<ParsedManageSignal>(without)) {
            if (!doubled())
                return Rejected { std::string(holds_entry_and_change) };
            return without;
        }
        // Read apart from them as a report ("BUY GOLD 2340 SL 2330 Set SL 2330 SL hit ❌"), a setup reported
        // ended after the phrases is that report, as below: its stop hit moves no running trade's stop.
        // Its instrument is the one the report is read against ("... Set SL 2330 stopped out ❌").
        bool ended = false;
        if (restated && (stated || std::holds_alternative<Ignored>(without))) {
            auto tokens = tokens_of(text);
            ended = setup_reported_ended(text, tokens, last_phrase, stated ? stated->symbol : setup_symbol(tokens));
        }
        if (!stated && !ended)
            return std::nullopt;
        // So is one reported closed after the phrases ("BUY GOLD 2340 SL 2330 Set SL 2330 closed"): the
        // post reports a trade over, and moves no running trade's stop.
        if (ended) {
            if (!doubled())
                return Rejected { std::string(holds_entry_and_change) };
            return Ignored { "result or recap post" };
        }
        // Read apart from a stop it states again ("BUY GOLD 2340 SL 2330 Set SL 2330"), the entry
        // lacking a level is the same entry beside a change.
        if (!completed(*stated))
            return beside_change(stated, without);
        lacks_level = !is_complete(*stated);
    }
    if (restates_running_trade(text)) {
        // Only stating the entry's own levels under an update word ("Signal update / BUY XAUUSD
        // 2335 / Set SL 2328 / TP 2350"), the post may be a new trade or the running one
        // restated: entered it may double the trade, read as a change it may move the running
        // trade's stop to the wrong level.
        if (found.trailing || (entry && !lacks_level && states_own_levels()))
            return Rejected { std::string(holds_entry_and_change) };
        return std::nullopt;
    }
    if (lacks_level)
        return Rejected { std::string(holds_entry_and_change) };
    if (!entry)
        return outcome;
    if (!states_own_levels())
        return Rejected { std::string(holds_entry_and_change) };
    // A level set before the side and given again at another price after it ("Set TP 2370. BUY GOLD
    // 2335 SL 2325 TP 2350"), or not given by the entry read apart from it ("Set TP 2370 / BUY GOLD
    // NOW SL 2325", "... TP: open"), is the running trade's change: read as the entry's, as the first
    // given, the new trade opened with that trade's level.
    size_t side_at = first_side_at(text);
    bool stop_before = found.stop && found.stop->from < side_at;
    bool target_before = found.target && found.target->from < side_at;
    if (stop_before || target_before) {
        auto apart = entry_alone(without_phrases());
        if (apart && ((stop_before && apart->stop_loss != entry->stop_loss)
                || (target_before && apart->take_profit != entry->take_profit)))
            return Rejected { std::string(holds_entry_and_change) };
    }
    return outcome;
}

// Whether a line's cancel is tied to a price the market may reach, right after it ("cancel above
// 2350", "Cancelled if above 2350", "cancel if price goes below 2320"). One after other words
// ("Cancel the buy limit above 2350") may as well name the order to cancel.
bool cancels_beyond_price(std::string_view line, const std::vector<std::string_view>& tokens)
{
    static constexpr std::array<std::string_view, 7> between = { "IF", "PRICE", "IS", "GOES", "MOVES", "BREAKS",
        "CLOSES" };
    constexpr size_t reach = 4;
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k] != "CANCEL" && tokens[k] != "CANCELLED" && tokens[k] != "CANCELED")
            continue;
        for (size_t j = k + 1; j < tokens.size() && j - k <= reach; ++j) {
            size_t from = static_cast<size_t>(tokens[j - 1].data() - line.data()) + tokens[j - 1].size();
            size_t to = static_cast<size_t>(tokens[j].data() - line.data());
            if (line.substr(from, to - from).find_first_not_of(" \t") != std::string_view::npos)
                break;
            size_t after = skip_blanks(line, to + tokens[j].size());
            if ((tokens[j] == "ABOVE" || tokens[j] == "BELOW") && after < line.size() && is_digit(line[after]))
                return true;
            if (!contains(between, tokens[j]))
                break;
        }
    }
    return false;
}

// Whether a line's cancel is told with when it falls ("cancel in about 2 hours", "cancel the order
// within 2 hours", "cancel if not filled by NY open", "cancel before NY"): under an entry it is that
// entry's own time limit, read or not, never a cancel of another order now. One naming a side
// ("Cancel the buy limit in 2 hours") may be of another order. Told to cancel, a time said at once
// ("Cancel at 18:00", "Cancel on NY open", "Cancel EOD", "Delete tomorrow") is one too; after
// "cancelled" it may tell of something else ("Live stream cancelled today").
bool cancels_in_time(const std::vector<std::string_view>& tokens)
{
    static constexpr std::array<std::string_view, 5> leads = { "IN", "WITHIN", "AFTER", "BY", "BEFORE" };
    static constexpr std::array<std::string_view, 8> told_leads = { "AT", "ON", "UNTIL", "TILL", "EOD", "TODAY",
        "TONIGHT", "TOMORROW" };
    for (size_t k = 0; k < tokens.size(); ++k) {
        bool told = tokens[k] == "CANCEL" || tokens[k] == "DELETE";
        if (!told && tokens[k] != "CANCELLED" && tokens[k] != "CANCELED")
            continue;
        size_t j = k + 1;
        while (j < tokens.size() && contains(words_to_order_end, tokens[j]))
            ++j;
        if (j < tokens.size() && (contains(leads, tokens[j]) || (told && contains(told_leads, tokens[j]))))
            return true;
    }
    return false;
}

// Adds the instruments a line's tokens plainly name to `named`. The lines of one post repeat their
// words, so the answers are kept across them.
void keep_instruments_named(const std::vector<std::string_view>& tokens, std::vector<std::string_view>& named,
    PlainlyNamed& plainly_named)
{
    for (std::string_view token : tokens) {
        if (plainly_named(bare_word(token)))
            named.push_back(bare_word(token));
    }
}

// The tokens of `text`, read at the first asking and kept in `kept` for the next: the readings of
// a post's cancel below ask them of the same text.
const std::vector<std::string_view>& kept_tokens(std::string_view text, std::optional<std::vector<std::string_view>>& kept)
{
    if (!kept)
        kept = tokens_of(text);
    return *kept;
}

// A cancel tied by "if" to the order not being triggered ("Cancel if not triggered") under a
// pending entry is about the order that entry places, which does not exist yet: carried out now it
// would cancel the channel's other pending order and lose the entry. So is one under an entry
// refused for waiting ("SELL LIMIT XAUUSD @ 2355 at London open", "SELL LIMIT XAUUSD" with no
// price), which is refused as it is alone. Alone the cancel acts now. One tied to a price ("BUY
// LIMIT GOLD @ 2340 ... cancel above 2350") is the entry's own condition beside any entry, a
// market one too, in a post naming no other instrument it may be said of; so is one told with when it
// falls ("cancel in about 2 hours").
std::optional<ParseOutcome> pending_entry_with_its_cancel(std::string_view text, const Management& found,
    std::optional<std::vector<std::string_view>>& text_tokens)
{
    if (found.intents.size() != 1 || !std::holds_alternative<protocol::ManageIntent::CancelPending>(found.intents.front().value))
        return std::nullopt;
    bool priced = false;
    bool own_time = false;
    std::optional<bool> several; // read once, where a line needs it
    std::vector<std::string_view> named;
    PlainlyNamed plainly_named(text.size() / 8);
    std::string without = without_lines(text, [&priced, &own_time, &several, &named, &plainly_named, text](std::string_view line) {
        auto tokens = tokens_of(line);
        bool beyond = cancels_beyond_price(line, tokens);
        if (beyond && !several)
            several = names_several_instruments(text);
        beyond = beyond && !*several;
        priced = priced || beyond;
        bool timed = cancels_in_time(tokens);
        own_time = own_time || timed;
        bool conditional = beyond || timed || std::ranges::find(tokens, std::string_view("IF")) != tokens.end();
        if (!conditional)
            return std::vector<Span> {};
        keep_instruments_named(tokens, named, plainly_named);
        return std::vector<Span> { { 0, line.size() } };
    });
    if (cancel_pattern().present(without))
        return std::nullopt;
    ParseOutcome outcome = entry_signal(text, kept_tokens(text, text_tokens));
    if (refused_for_waiting(outcome))
        return outcome;
    // An entry recapped ("BUY LIMIT GOLD @ 2340 ... / ✅ HIT? / Cancel if not triggered") takes its
    // cancel with it: carried out, it cancelled the channel's pending order for a post on an old one.
    if (const auto* ignored = std::get_if<Ignored>(&outcome); ignored && ignored->reason == "result or recap post"
        && std::ranges::any_of(tokens_of(without), [](std::string_view token) { return side_from_word(token).has_value(); }))
        return outcome;
    const auto* entry = std::get_if<ParsedEntrySignal>(&outcome);
    if (!entry || (entry->order_type == SignalOrderType::Market && !priced && !own_time))
        return std::nullopt;
    // A market entry at a price with a time to cancel it ("BUY GOLD 2340 ... cancel before NY", "...
    // cancel in 2 hours") is a pending order of no named kind, as one cancelled if not triggered is:
    // opened at market, it traded at once at another price and with no limit.
    if (entry->order_type == SignalOrderType::Market && own_time && untriggered_at_price(text, *entry, kept_tokens(text, text_tokens)))
        return Rejected { std::string(pending_without_price) };
    // A cancel naming another instrument ("Cancel EURUSD if not triggered" under a GOLD entry) is
    // that order's, not the entry's own condition: read as the entry alone, it was lost.
    if (std::ranges::any_of(named, [entry](std::string_view name) { return !same_instrument(name, entry->symbol); }))
        return std::nullopt;
    // So does one whose cancel stands on its line after the recap ("BUY LIMIT GOLD @ 2340 ... stopped ❌
    // cancel the order if not triggered"): without the cancel the line reads as the recap it is; read
    // whole, the recap's words were lost behind the cancel and a new order was placed.
    std::string cut(text);
    size_t cut_to = 0;
    any_token(text, [&cut, &cut_to, text](std::string_view token) {
        auto at = static_cast<size_t>(token.data() - text.data());
        if (at >= cut_to && (token == "CANCEL" || token == "CANCELLED" || token == "CANCELED")) {
            cut_to = std::min(text.find('\n', at), text.size());
            std::fill(cut.begin() + static_cast<std::ptrdiff_t>(at), cut.begin() + static_cast<std::ptrdiff_t>(cut_to), ' ');
        }
        return false;
    });
    ParseOutcome recap = entry_signal(cut);
    if (const auto* ignored = std::get_if<Ignored>(&recap); ignored && ignored->reason == "result or recap post")
        return recap;
    return outcome;
}

// An entry advising on a line of its own to close its trade ahead of a session, a release or a
// day's end ("BUY GOLD 2340 SL 2330 TP 2360 / Close before London opens", "... / Close before NFP")
// is that entry, the advice for the trade it opens, as "close GOLD before NFP" after a comma and
// "Close at NY close" are: read as a close now, the entry was lost and the running trade closed.
// "Now" on the line ("Close now before NFP") is the close of the trade the post restates, and a
// line naming another instrument may be that one's close.
// Kept out of line: inlined into read_normalised, its loop over a long post's lines ran slower.
[[gnu::noinline]] std::optional<ParseOutcome> entry_with_close_before(std::string_view text, const Management& found)
{
    using Intent = protocol::ManageIntent;
    bool only_closes = std::ranges::all_of(found.intents, [](const Intent& intent) {
        return std::holds_alternative<Intent::Close>(intent.value) || std::holds_alternative<Intent::CloseAll>(intent.value);
    });
    if (!only_closes)
        return std::nullopt;
    std::vector<std::string_view> named;
    PlainlyNamed plainly_named(text.size() / 8);
    std::string without = without_lines(text, [&named, &plainly_named](std::string_view line) {
        auto tokens = tokens_of(line);
        bool advised = !tokens.empty() && is_close_verb(bare_word(tokens.front()))
            && std::ranges::any_of(tokens, [](std::string_view token) { return bare_word(token) == "BEFORE"; })
            && std::ranges::none_of(tokens, [](std::string_view token) { return contains(now_words, bare_word(token)); });
        if (!advised)
            return std::vector<Span> {};
        keep_instruments_named(tokens, named, plainly_named);
        return std::vector<Span> { { 0, line.size() } };
    });
    // A post about the trade running ("Update: running +80 pips / Close before NFP") closes it now.
    if (without == text || restates_running_trade(without))
        return std::nullopt;
    auto rest = management_intents(without);
    if (!std::holds_alternative<Management>(rest) || !std::get<Management>(rest).intents.empty())
        return std::nullopt;
    ParseOutcome outcome = entry_signal(without);
    // An entry refused for its own fault ("BUY LIMIT GOLD 2340 ... / Close before London opens") is
    // refused with its advice: read as a close now, the channel's running trade was closed. A side
    // with no number beside it ("Anyone still in the buy? Book profits on GOLD") may be chat.
    if (std::holds_alternative<Rejected>(outcome) && named.empty() && std::ranges::any_of(without, is_digit))
        return outcome;
    const auto* entry = std::get_if<ParsedEntrySignal>(&outcome);
    if (!entry || std::ranges::any_of(named, [entry](std::string_view name) { return !same_instrument(name, entry->symbol); }))
        return std::nullopt;
    // A setup reported expired or called off is no entry whose trade the advice is for.
    ParseOutcome read = entered_now(text, std::move(outcome));
    if (std::holds_alternative<Ignored>(read))
        return std::nullopt;
    return read;
}

// An entry whose side's line ends in a question ("BUY GOLD 2340 SL 2330 TP 2360 hit? 🤞 / Book
// profits") is still the side profits booked under it go with: with the question left out the
// booking read as a close of the running trade, and the entry was lost. Only a close read from
// the booking alone is the entry's motto, and only beside an entry the whole post reads as.
std::optional<ParseOutcome> entry_asked_with_booking(TextFacts& told, std::string_view text, const Management& found)
{
    if (told.text() == text || found.intents.size() != 1 || !closes_in_full(found.intents))
        return std::nullopt;
    std::string_view acting = told.acting();
    if (close_pattern().present(acting) || announces_close_now(acting) != Announced::nothing
        || !close_opens_line(acting) || close_opens_line(text))
        return std::nullopt;
    ParseOutcome outcome = entry_signal(text);
    auto* entry = std::get_if<ParsedEntrySignal>(&outcome);
    // One refused for its own fault is refused with the booking, which is for its trade.
    if (!entry && !std::holds_alternative<Rejected>(outcome))
        return std::nullopt;
    // The entry itself heads the asked line ("BUY GOLD ... hit? 🤞", "GOLD BUY ... hit?"). A line
    // opening with other words asks about a trade already taken ("Anyone still in BUY GOLD 2340 SL
    // 2330 TP 2360? / Book profits"), and the booking closes it.
    size_t line = 0;
    if (size_t asked = text.find('?'); asked != std::string_view::npos)
        line = text.rfind('\n', asked) + 1;
    std::string_view heading = word_from(text, skip_blanks(text, line));
    if (!side_from_word(heading) && (!entry || heading != entry->symbol))
        return std::nullopt;
    return entered_now(text, std::move(outcome));
}

}

std::string_view to_text(SignalOrderType type)
{
    switch (type) {
    case SignalOrderType::Market:
        return "MARKET";
    case SignalOrderType::BuyLimit:
        return "BUY_LIMIT";
    case SignalOrderType::SellLimit:
        return "SELL_LIMIT";
    case SignalOrderType::BuyStop:
        return "BUY_STOP";
    case SignalOrderType::SellStop:
        return "SELL_STOP";
    }
    return "MARKET";
}

std::optional<SignalOrderType> parse_order_type(std::string_view text)
{
    for (auto type : { SignalOrderType::Market, SignalOrderType::BuyLimit, SignalOrderType::SellLimit,
             SignalOrderType::BuyStop, SignalOrderType::SellStop }) {
        if (to_text(type) == text)
            return type;
    }
    return std::nullopt;
}

std::optional<std::string_view> side_from_word(std::string_view token)
{
    // Asked of every token: the length and first letter let nearly every one go.
    static constexpr WordShapes shapes = [] {
        WordShapes all;
        for (const auto& [word, side] : side_words)
            all.add(word);
        return all;
    }();
    if (!shapes.may_hold(token))
        return std::nullopt;
    for (const auto& [word, side] : side_words) {
        if (word.size() == token.size() && word[0] == token[0] && word == token)
            return side;
    }
    return std::nullopt;
}

bool is_symbol_candidate(std::string_view token)
{
    // Traders' shorthand is no entry's symbol, with a broker's letter ("GU.m") as without, nor is a
    // post's title ("SCALP: BUY NOW ...").
    if (token.size() < 3 || contains(non_symbol_words, token) || shorthand_before_suffix(token) || contains(heading_words, token))
        return false;
    // A name of two letters and digits is an entry symbol only when it is a known instrument
    // ("US30", "JP225"); another of that shape ("DE40") stays refused rather than guessed at.
    if (contains(known_instruments, strip_symbol_separators(token)))
        return true;
    return std::count_if(token.begin(), token.end(), is_letter) >= 3;
}

namespace {

// Whether a name has the shape of an instrument's: six letters, or two to five letters with two or
// three digits.
bool shaped_like_instrument(std::string_view token)
{
    size_t letters = 0;
    size_t digits = 0;
    for (char c : token) {
        letters += is_letter(c);
        digits += is_digit(c);
    }
    if (token.size() == 6 && letters == 6)
        return true;
    return letters >= 2 && letters <= 5 && digits >= 2 && digits <= 3;
}

}

bool looks_like_instrument(std::string_view token)
{
    return contains(known_instruments, token) || shaped_like_instrument(token);
}

// Asked of both halves of every six-letter token: searched in halves, not entry by entry.
constexpr WordList currencies { std::array<std::string_view, 30> {
    "XAU", "XAG", "XPT", "XPD", "EUR", "GBP", "USD", "AUD", "NZD", "CAD", "CHF", "JPY", "BTC", "ETH", "XRP",
    "LTC", "SGD", "HKD", "NOK", "SEK", "DKK", "PLN", "HUF", "CZK", "ZAR", "MXN", "TRY", "CNH", "RUB", "ILS",
} };

// The name a broker's suffix was added to, as posts and entries write it with the separator
// dropped: a pair, metal or index spelt out with one letter after it ("EURUSDm", "XAUUSD.m",
// "GOLD.m"), a name with digits with up to four ("US30.cash"). Nothing for any other name: longer
// letters after a pair may be a coin in tether misspelt ("BTCUSDTX"), and a coin in tether is no
// suffixed pair. Most words are let go by their length or last character.
std::optional<std::string_view> before_broker_suffix(std::string_view symbol)
{
    if (symbol.size() < 5 || symbol.size() > 10 || !is_letter(symbol.back()) || symbol.ends_with("USDT"))
        return std::nullopt;
    size_t letters_end = symbol.size() - 1;
    while (letters_end > 0 && is_letter(symbol[letters_end - 1]))
        --letters_end;
    if (letters_end == 0) {
        std::string_view base = symbol.substr(0, symbol.size() - 1);
        bool pair = base.size() == 6 && contains(currencies, base.substr(0, 3)) && contains(currencies, base.substr(3));
        if (pair || (symbol.size() <= 7 && contains(known_instruments, base)))
            return base;
        return std::nullopt;
    }
    std::string_view base = symbol.substr(0, letters_end);
    if (is_digit(symbol[letters_end - 1]) && symbol.size() - letters_end <= 4 && looks_like_instrument(base))
        return base;
    return std::nullopt;
}

bool names_instrument(std::string_view symbol)
{
    if (contains(known_instruments, symbol))
        return true;
    if (symbol.size() == 6 && contains(currencies, symbol.substr(0, 3)) && contains(currencies, symbol.substr(3)))
        return true;
    // A coin quoted in tether ("BTCUSDT").
    if (symbol.size() == 7 && contains(currencies, symbol.substr(0, 3)) && symbol.substr(3) == "USDT")
        return true;
    if (names_coin(symbol))
        return true;
    // Not a listed name, looked up above: only its shape is left to tell.
    if (shaped_like_instrument(symbol) && !(symbol.size() == 6 && std::all_of(symbol.begin(), symbol.end(), is_letter)))
        return true;
    return before_broker_suffix(symbol).has_value();
}

namespace {

// Whether two names are names channels use alike for one instrument.
bool named_alike(std::string_view a, std::string_view b)
{
    // Unused places stay empty, which no symbol is.
    using Names = std::array<std::string_view, 5>;
    // A coin by its code is the coin against the dollar ("BTC", "BTCUSD"); in tether it is quoted
    // elsewhere at another price, so "BTCUSDT" stays a name of its own.
    static constexpr std::array<Names, 16> instruments = { {
        { "GOLD", "XAUUSD" },
        { "GBPUSD", "GU" },
        { "USDJPY", "UJ" },
        { "GBPJPY", "GJ" },
        { "EURJPY", "EJ" },
        { "SILVER", "XAGUSD" },
        { "US30", "DOW", "DJ30", "WS30", "DJI" },
        { "NAS100", "NASDAQ", "US100", "USTEC", "NDX" },
        { "US500", "SPX500", "SP500", "SPX" },
        { "GER40", "DAX", "DE40", "GER30", "DE30" },
        { "UK100", "FTSE", "FTSE100" },
        { "JP225", "JPN225", "NIKKEI", "NIKKEI225" },
        { "OIL", "WTI", "USOIL", "XTIUSD" },
        { "BRENT", "UKOIL", "XBRUSD" },
        { "BTC", "BTCUSD" },
        { "ETH", "ETHUSD" },
    } };
    if (a.empty() || b.empty())
        return false;
    return std::ranges::any_of(instruments, [&](const Names& names) { return contains(names, a) && contains(names, b); });
}

}

bool same_instrument(std::string_view a, std::string_view b)
{
    if (a == b || named_alike(a, b))
        return true;
    // "Close XAUUSD.m" after an XAUUSD entry, or "close gold" after one of GOLD.m.
    auto bare_a = before_broker_suffix(a).value_or(a);
    auto bare_b = before_broker_suffix(b).value_or(b);
    if (bare_a.size() == a.size() && bare_b.size() == b.size())
        return false;
    return bare_a == bare_b || named_alike(bare_a, bare_b);
}

std::string strip_symbol_separators(std::string_view token)
{
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c != '-' && c != '.' && c != '_')
            out.push_back(c);
    }
    return out;
}

// Words of chat shaped like an instrument that a post may settle on for want of one: "Close half
// unless it breaks 2350" would name BREAKS, "Nobody knows, close half now" NOBODY. Asked once of
// the symbol a post settles on rather than of each of its words, as the word lists are.
constexpr std::array<std::string_view, 5> shaped_chatter = { "BREAKS", "CLOSES", "WOULDN", "COULDN", "NOBODY" };

// Whether a new level is told in a sentence naming no instrument while the post names one only in
// a later sentence that instructs nothing ("Move SL to 2345. EURUSD also +40 pips"): that is a
// remark on another trade, and the level is not that trade's. Nor is it the trade of a later
// sentence that closes its instrument whole ("Move SL to 2345. Close EURUSD"): a trade closed needs
// no new stop. One that closes a share or leaves the choice ("Move SL to BE. Close EURUSD half")
// may be about the same trade. `normal` is `told` with its questions still in: an instrument asked
// about before ("Close GOLD? Move SL to 2345") is the one meant. Asked of a `close`, only the remark
// counts: a later sentence instructing another instrument is judged by the readings of several.
bool level_apart_from_instrument(std::string_view told, std::string_view normal, const LevelPhrase& level,
    bool close = false)
{
    auto [start, end] = sentence_around(told, level.from);
    auto names = [](std::string_view part) {
        auto symbol = management_symbol(part);
        return symbol && names_instrument(*symbol);
    };
    if (names(normal.substr(start, end - start)) || names(normal.substr(0, start)))
        return false;
    std::string_view told_after = told.substr(end);
    // A stop reported reached ("SL hit on EURUSD") is a remark on that trade, no instruction; nor
    // is "be" before a word other than "now" ("Be careful", "Be safe") a break-even.
    bool instructs = any_token(told_after, [told_after](std::string_view token) {
        if (token == "BE") {
            std::string_view after = word_from(told_after, skip_blanks(told_after, static_cast<size_t>(token.data() - told_after.data()) + 2));
            if (!after.empty() && is_letter(after[0]) && after != "NOW")
                return false;
        }
        std::uint32_t kinds = kinds_of(token);
        if ((kinds & stop_label) && (kinds & instruction_word)) {
            size_t next = skip_blanks(told_after, static_cast<size_t>(token.data() - told_after.data()) + token.size());
            if (contains(reached_words, word_from(told_after, next)))
                return false;
        }
        return (kinds & (instruction_word | closing_word)) != 0;
    });
    // Booking profits beside a stop move takes a share as often ("SL to BE. Book profits on EURUSD
    // now"): only the verb of a close counts.
    if (instructs)
        return !close && any_token(told_after, is_close_verb)
            && (close_pattern().present(told_after) || close_opens_line(told_after)) && !names_share(told_after)
            && rest_of_trade(told_after) != Rest::kept;
    // A name standing alone after the level ("Move SL to 1.0850. EURUSD"), also above a farewell
    // ("EURUSD / Good luck guys") or among a post's hashtags ("#EURUSD #forex"), says what it is
    // for; a sentence naming it with more ("EURUSD also +40 pips") is a remark on it, and so is a
    // question after it ("Should I close EURUSD?"). A point inside a name ("EURUSD.m") ends no
    // sentence.
    auto ends_sentence = [&normal](size_t i) {
        char c = normal[i];
        return c == '\n' || c == '!' || c == '?' || c == ';'
            || (c == '.' && (i + 1 == normal.size() || !(is_letter(normal[i + 1]) || is_digit(normal[i + 1]))));
    };
    bool named_after = false;
    for (size_t from = end + 1; from < normal.size();) {
        size_t last = from;
        while (last < normal.size() && !ends_sentence(last))
            ++last;
        std::string_view sentence = normal.substr(from, last - from);
        // A hashtag counts as no word of a remark: "#EURUSD #forex" only labels the post.
        bool naming = false;
        size_t named = 0;
        any_token(sentence, [&](std::string_view token) {
            if (token_names_instrument(token)) {
                naming = true;
                if (token.data() == sentence.data() || token.data()[-1] != '#')
                    named += token.size();
            }
            return false;
        });
        size_t words = 0;
        for (size_t i = 0; naming && i < sentence.size(); ++i) {
            if (sentence[i] == '#') {
                while (i + 1 < sentence.size()
                    && (is_letter(sentence[i + 1]) || is_digit(sentence[i + 1]) || std::strchr("._-", sentence[i + 1])))
                    ++i;
            } else if (is_letter(sentence[i]) || is_digit(sentence[i])) {
                ++words;
            }
        }
        if (words > named)
            return true;
        named_after = named_after || naming;
        from = last + 1;
    }
    // Where no sentence after names an instrument, the post's own name for it is none ("LAST
    // CHANCE - MOVE SL TO BE / GOOD LUCK"): any words after leave the level unclear.
    return !named_after
        && std::any_of(normal.begin() + static_cast<std::ptrdiff_t>(std::min(end, normal.size())), normal.end(),
            [](char c) { return is_letter(c) || is_digit(c); });
}

// Whether a management post gives a second new stop beside the one it moves, on a line that puts
// nothing off: "Move SL to BE. SL to 1.0850 on EURUSD", "Move SL to 2345. SL to 2350". Which of
// them is meant, and for which trade, is unclear: carried out, the first alone would drop the other.
bool gives_second_stop(std::string_view text, const Management& found)
{
    using Intent = protocol::ManageIntent;
    std::optional<double> first;
    bool to_break_even = false;
    for (const Intent& intent : found.intents) {
        if (const auto* stop = std::get_if<Intent::SetStop>(&intent.value))
            first = stop->price;
        to_break_even = to_break_even || std::holds_alternative<Intent::BreakEven>(intent.value);
    }
    if (!to_break_even && !(first && found.stop))
        return false;
    size_t from = to_break_even ? 0 : found.stop->to;
    auto second = stop_move(text.substr(from));
    // The level a stop leaves for break-even ("Move SL 2330 to BE") is part of that move.
    const auto& be = found.break_even;
    if (second && to_break_even && be && second->start >= be->from && second->start < be->to) {
        from = be->to;
        second = stop_move(text.substr(from));
    }
    if (!second || (!to_break_even && to_number(*second->group(1)) == first))
        return false;
    return !line_puts_off(text, from + second->start, from + second->end);
}

// Whether a management post gives a second target a new level right after the one it moves ("Move
// TP1 → 2370, TP2 → 2380", "Move TP1 to 2370 and TP2 to 2380"): a change carries one target, and
// carried out alone the first would drop the other.
bool gives_second_target(std::string_view text, const Management& found)
{
    return found.target && target_given_at(text, found.target->to);
}

// Where the price ends that a post asks to enter again at ("Then re-enter at 2335", "Reopen @ 2345",
// "Re entry at 2345"), if it asks so: with no side or instrument of its own that is no entry the post
// can be read as.
std::optional<size_t> asks_reentry_at_price(std::string_view text)
{
    static constexpr std::array<std::string_view, 3> again = { "REENTER", "REENTRY", "REOPEN" };
    static constexpr std::array<std::string_view, 3> after_re = { "ENTER", "ENTRY", "OPEN" };
    if (text.find("RE") == std::string_view::npos)
        return std::nullopt;
    size_t price_end = 0;
    bool asked = any_token(text, [text, &price_end](std::string_view token) {
        // "RE" and each word of `again` open with an R, which stays first in the bare word and
        // without separators.
        if (!token.starts_with('R'))
            return false;
        std::string_view word = bare_word(token);
        size_t end = static_cast<size_t>(word.data() - text.data()) + word.size();
        if (word == "RE") {
            std::string_view next = word_from(text, skip_blanks(text, end));
            if (!contains(after_re, next))
                return false;
            end = static_cast<size_t>(next.data() - text.data()) + next.size();
        } else if (!contains(again, Unseparated(word).view())) {
            return false;
        }
        // The price may follow it at once ("Re-entry 2335", "Re-entry: 2335"), or a word or two may
        // stand before it ("re-enter BUY at 2335", "re-enter the trade at").
        size_t at = skip_blanks(text, end);
        if (size_t bare = at < text.size() && text[at] == ':' ? skip_blanks(text, at + 1) : at;
            bare < text.size() && is_digit(text[bare])) {
            price_end = number_end(text, bare);
            return true;
        }
        for (int words = 0; words < 2 && at < text.size() && is_letter(text[at]) && !word_at(text, at, "AT"); ++words)
            at = skip_blanks(text, at + word_from(text, at).size());
        if (word_at(text, at, "AT"))
            at = skip_blanks(text, at + 2);
        else if (at < text.size() && text[at] == '@')
            at = skip_blanks(text, at + 1);
        else
            return false;
        price_end = number_end(text, at);
        return price_end > at;
    });
    return asked ? std::optional(price_end) : std::nullopt;
}

// Whether a post holds an entry beside a move of the stop to break-even that the change alone would
// drop: one with both its levels after the move ("Close half and move SL to BE. Then BUY GOLD 2335 SL
// 2325 TP 2350"), or a side before a move with a target joined to it ("BUY GOLD 2340 SL 2330 TP 2360
// / Move SL to BE and TP 2370"), whose target the side word leaves unread as a change; so does a
// side after it ("Move SL to BE and TP 2370, then buy again lower").
bool entry_beside_break_even(std::string_view text, const Management& found)
{
    if (!found.break_even)
        return false;
    std::string_view after = text.substr(found.break_even->to);
    size_t side = std::string_view::npos;
    any_token(after, [&](std::string_view token) {
        if (!side_from_word(bare_word(token)) || side_names_running_trade(text, token))
            return false;
        side = static_cast<size_t>(token.data() - after.data());
        return true;
    });
    if (side != std::string_view::npos && holds_entry(after, true))
        return true;
    // The move read up to the side's clause, which "then" may open.
    size_t end = side == std::string_view::npos ? text.size() : found.break_even->to + side;
    if (std::string_view then = word_before(text, end); then == "THEN" && then.data() >= after.data())
        end = static_cast<size_t>(then.data() - text.data());
    std::string_view from_move = text.substr(found.break_even->from, end - found.break_even->from);
    return !found.target && target_after_stop(from_move, 0, found.break_even->to - found.break_even->from);
}

// An entry that follows a close in a clause of its own ("Close half. Then BUY GOLD 2335 SL 2325 TP
// 2350", "Close all trades / BUY GOLD ..."): where the last close word before it ends, and where the
// entry starts. Carried out, the close alone would drop the new trade. An entry above the close is
// the running trade it is for.
std::optional<Span> entry_after_close_at(std::string_view text)
{
    size_t closed_end = 0;
    std::string_view side;
    any_token(text, [&](std::string_view token) {
        std::string_view word = bare_word(token);
        if (side_from_word(word)) {
            side = word;
            return true;
        }
        if (kinds_of(word) & closing_word)
            closed_end = static_cast<size_t>(word.data() - text.data()) + word.size();
        return false;
    });
    if (closed_end == 0 || side.empty())
        return std::nullopt;
    // A side told of in a remark before the entry's ("Close half. Never sell gold without SL 2345.
    // SELL GOLD ...") reads as no entry: the next is tried, up to a few.
    for (int tried = 0; tried < 3 && !side.empty(); ++tried) {
        auto side_at = static_cast<size_t>(side.data() - text.data());
        // The entry's clause starts at the last mark before its side on its line ("GOLD buy 2335 ...").
        size_t from = line_start(text, side_at);
        for (size_t at = side_at; at > from; --at) {
            char c = text[at - 1];
            bool point = c == '.' && !(at >= 2 && is_digit(text[at - 2]) && is_digit(text[at]));
            if (point || c == ',' || c == ';' || c == '!') {
                from = at;
                break;
            }
        }
        if (holds_entry(text.substr(from), false))
            return Span { closed_end, from };
        // Its instrument may stand before that, on a line or in a sentence of its own ("Close half.
        // NASDAQ. BUY NOW SL ...").
        if (tried == 0 && closed_end < from && holds_entry(text.substr(closed_end), false))
            return Span { closed_end, closed_end };
        std::string_view rest = text.substr(side_at + side.size());
        side = {};
        any_token(rest, [&](std::string_view token) {
            std::string_view word = bare_word(token);
            if (side_from_word(word))
                side = word;
            return !side.empty();
        });
    }
    return std::nullopt;
}

bool entry_after_close(std::string_view text) { return entry_after_close_at(text).has_value(); }

// Whether the instructions close a share of the trades or all of them.
bool closes_now(const std::vector<protocol::ManageIntent>& intents)
{
    return std::ranges::any_of(intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::Close>(intent.value)
            || std::holds_alternative<protocol::ManageIntent::CloseAll>(intent.value);
    });
}

// Whether a post read as an entry, its line left out of the instructions for a condition in it
// ("Close half. BUY GOLD SL 2330 TP 2360, move SL to BE when NY opens", "Close half. If you missed
// it, BUY GOLD ..."), closes before the entry: read as the entry alone, the close the post asks
// first is lost. The close's own sentence tells whether it waits ("If TP1 hits, close half").
bool closes_before_entry(std::string_view text)
{
    auto after_close = entry_after_close_at(text);
    if (!after_close)
        return false;
    auto [start, end] = sentence_around(text, after_close->first - 1);
    auto before = management_intents(text.substr(start, std::min(end, after_close->second) - start));
    const auto* found = std::get_if<Management>(&before);
    return !found || closes_now(found->intents);
}

// Whether a post names an instrument only in an instruction it leaves to the reader, its own
// instruction naming none ("Close half now. Optional: close EURUSD", "Close half now, take partials
// on EURUSD, your choice"): the close may be of that trade or of another.
bool named_only_where_left(TextFacts& post)
{
    std::string_view acting = post.acting();
    if (acting.data() == post.text().data())
        return false;
    if (auto own = management_symbol(acting); own && names_instrument(*own))
        return false;
    std::string_view text = post.text();
    return any_token(text, [text](std::string_view token) {
        size_t at = static_cast<size_t>(token.data() - text.data());
        return is_letter(token[0]) && (ends_choice_words(text, at, token) || (token == "IF" && leaves_choice(text, at + 2)));
    });
}

static ParseOutcome read_signal(std::string_view text);

// A cancel naming no order and waiting only on the post's own order not being triggered ("BUY GOLD
// SL 2330 TP 2360 cancel if not triggered") adds nothing to a market entry: the post reads as it
// does without those words. Read as a cancel now it lost the entry and cancelled the channel's other
// pending order. "Cancel the limit if not triggered" names an order, which may be that other one.
static std::optional<ParseOutcome> market_entry_with_untriggered_cancel(std::string_view text, const Management& found,
    std::optional<std::vector<std::string_view>>& text_tokens)
{
    if (found.intents.size() != 1 || !std::holds_alternative<protocol::ManageIntent::CancelPending>(found.intents.front().value))
        return std::nullopt;
    static constexpr std::array<std::string_view, 5> untriggered = { "TRIGGER", "FILL", "ACTIVATE", "HIT", "REACHED" };
    if (!holds_any(text, untriggered))
        return std::nullopt;
    static constexpr std::array<std::string_view, 3> own = { "IT", "THIS", "SIGNAL" };
    std::string without(text);
    const auto& tokens = kept_tokens(text, text_tokens);
    bool blanked = false;
    // Words are read bare: the condition may end its sentence ("cancel if not triggered. Good luck").
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k] != "CANCEL" && tokens[k] != "CANCELLED" && tokens[k] != "CANCELED")
            continue;
        size_t j = k + 1;
        while (j < tokens.size() && contains(own, tokens[j]))
            ++j;
        if (j == tokens.size() || tokens[j] != "IF")
            continue;
        // "if not triggered", "if it is not filled", "if it doesn't trigger".
        for (size_t n = j + 1; n + 1 < tokens.size() && n <= j + 3; ++n) {
            std::string_view trigger = bare_word(tokens[n + 1]);
            if (!contains(trigger_denials, tokens[n]) || !contains(trigger_words, trigger))
                continue;
            auto from = static_cast<size_t>(tokens[k].data() - text.data());
            auto to = static_cast<size_t>(trigger.data() - text.data()) + trigger.size();
            std::fill(without.begin() + static_cast<std::ptrdiff_t>(from), without.begin() + static_cast<std::ptrdiff_t>(to), ' ');
            blanked = true;
            break;
        }
    }
    if (!blanked)
        return std::nullopt;
    ParseOutcome alone = read_signal(without);
    // Only an entry with its stop: "BUY GOLD hit TP 2360" reports a trade, and left alone it would
    // read as one opened without a stop.
    if (const auto* entry = std::get_if<ParsedEntrySignal>(&alone)) {
        if (entry->order_type != SignalOrderType::Market || !entry->stop_loss)
            return std::nullopt;
        // At a price, what is to trigger is a pending order of no named kind.
        if (untriggered_at_price(text, *entry, tokens))
            return Rejected { std::string(pending_without_price) };
        return alone;
    }
    // A side only asked of the readers ("Anyone still in BUY LIMIT GOLD @ 2340? cancel if not
    // triggered") places no order, and the cancel stays the post's, as "Cancel it" there does.
    // A side said not to be taken ("Do not sell GOLD here ...") is no such question, and the post
    // reads as without the cancel.
    if (const auto* ignored = std::get_if<Ignored>(&alone); ignored && ignored->reason == "no trading instruction"
        && side_asked_of_readers(without, first_side_at(without)))
        return std::nullopt;
    // Without an entry left, a post with a side is an entry recapped or refused as it is alone; other
    // instructions keep the cancel as theirs.
    if (std::holds_alternative<ParsedManageSignal>(alone)
        || std::ranges::none_of(tokens_of(without), [](std::string_view token) { return side_from_word(token).has_value(); }))
        return std::nullopt;
    return alone;
}

// Whether an entry follows a close of all that reads as one only without a level it sets ("Close
// all. BUY GOLD 2340 SL 2330 Set SL 2330"). Beside a close of all no stop or target is read, as the
// trades it closes keep none, so the phrases are looked for here, in such posts only.
bool entry_after_close_all_without_levels(std::string_view text, const Management& found)
{
    bool all = std::ranges::any_of(found.intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::CloseAll>(intent.value);
    });
    if (!all || found.stop || found.target)
        return false;
    Management levels;
    if (auto m = stop_move(text))
        levels.stop = level_phrase(text, *m);
    if (auto m = set_target_pattern().first(text))
        levels.target = level_phrase(text, *m);
    return (levels.stop || levels.target) && entry_after_close(without_level_phrases(text, levels));
}

// Whether a management post holds an entry whose instrument is a ticker the parser does not know,
// written in capitals ("TSLA BUY NOW SL 240 TP 260 / Close half"). Only a post with a side word is
// read as an entry.
bool entry_names_unknown_ticker(std::string_view text, std::string_view original)
{
    if (!any_token(text, [](std::string_view token) { return side_from_word(token).has_value(); }))
        return false;
    auto entry = entry_signal(text, tokens_of(text));
    const auto* read = std::get_if<ParsedEntrySignal>(&entry);
    return read && unknown_ticker(read->symbol) && !symbol_is_chat_word(read->symbol, text, original);
}

static ParseOutcome read_signal(std::string_view text);

// The lines a post quotes from another, as chat apps mark a quote with a ">" opening the line, and
// the post's own lines; none without both.
struct QuotedReply {
    std::string quoted;
    std::string own;
};

std::optional<QuotedReply> split_quote(std::string_view text)
{
    if (text.find('>') == std::string_view::npos)
        return std::nullopt;
    QuotedReply reply;
    bool own = false;
    for (size_t line = 0; line < text.size();) {
        size_t end = std::min(text.find('\n', line), text.size());
        size_t at = skip_blanks(text, line);
        std::string_view body = text.substr(at, end - at);
        std::string& into = body.starts_with('>') && !body.starts_with(">>") ? reply.quoted : reply.own;
        if (&into == &reply.quoted)
            body.remove_prefix(1);
        else
            own = own || std::ranges::any_of(body, [](char c) { return is_letter(c) || is_digit(c); });
        into.append(body);
        into.push_back('\n');
        line = end + 1;
    }
    if (!own || reply.quoted.empty())
        return std::nullopt;
    return reply;
}

// How a post quoting an instruction from another ("> Close all" above "Not yet!") is read: the quote
// is what the post answers, and carried out it may be the very instruction the post calls off. An
// instruction of the post's own ("> Close half" above "Close the rest now") is the answer and is read
// alone, unless only the quote names the instrument it acts on. None when no quoted line instructs.
std::optional<ParseOutcome> read_quoting_reply(std::string_view original, std::string_view text)
{
    auto reply = split_quote(text);
    if (!reply)
        return std::nullopt;
    auto quoted = management_intents(reply->quoted);
    const auto* said = std::get_if<Management>(&quoted);
    if (said && said->intents.empty())
        return std::nullopt;
    auto own = management_intents(reply->own);
    const auto* answer = std::get_if<Management>(&own);
    // Read again from the post as written: capitals tell a ticker from a word.
    auto written = split_quote(original);
    if (written && answer && !answer->intents.empty()
        && (management_symbol(reply->own) || !management_symbol(reply->quoted))) {
        ParseOutcome alone = read_signal(written->own);
        if (!std::holds_alternative<Rejected>(alone))
            return alone;
    }
    return Rejected { std::string(quoted_instruction) };
}

// Whether a management post calls off or corrects an instruction, its own or an earlier one: "Close
// all - wrong channel", "Close all was a mistake", "Disregard close all", "Cancel the close", "Close
// all. Correction: close half only", "Edit: close half". Read whole, the instruction called off was
// carried out, or the one corrected beside its correction. "Ignore this signal" cancels an order.
bool calls_off_instruction(std::string_view text)
{
    static constexpr WordList markers { std::array<std::string_view, 13> { "WRONG", "MISTAKE", "MISTAKES", "DISREGARD",
        "TYPO", "CORRECTION", "MEANT", "IGNORE", "EDIT", "EDITED", "CANCEL", "CANCELLED", "CANCELED" } };
    static constexpr std::array<std::string_view, 7> posts = { "CHANNEL", "CHAT", "GROUP", "POST", "MESSAGE", "SIGNAL",
        "ONE" };
    // "Ignore the previous message", "Ignore it", "Ignore, wrong channel"; "Ignore the spike" is advice.
    static constexpr std::array<std::string_view, 8> called_off = { "PREVIOUS", "LAST", "ABOVE", "MESSAGE", "POST",
        "IT", "THAT", "THIS" };
    bool first = true;
    return any_token(text, [&](std::string_view token) {
        bool opens = std::exchange(first, false);
        // Most words start with a letter none of the markers does.
        if (token[0] != 'W' && token[0] != 'M' && token[0] != 'D' && token[0] != 'T' && token[0] != 'C' && token[0] != 'I'
            && token[0] != 'E')
            return false;
        std::string_view word = bare_word(token);
        if (!contains(markers, word))
            return false;
        size_t after = skip_blanks(text, static_cast<size_t>(word.data() - text.data()) + word.size());
        std::string_view said = word_from(text, after);
        // The word after, over an article: "the close", "this signal".
        std::string_view next = said;
        if (next == "THE" || next == "THIS" || next == "THAT")
            next = word_from(text, skip_blanks(text, static_cast<size_t>(next.data() - text.data()) + next.size()));
        switch (word[0]) {
        case 'W':
            return contains(posts, next);
        case 'M':
            return word != "MEANT" || word_before(text, static_cast<size_t>(word.data() - text.data())) == "I";
        case 'I':
            return next != "SIGNAL"
                && (contains(called_off, said) || contains(called_off, next) || after == text.size() || !is_letter(text[after]));
        case 'E': {
            // "Edit:" after the instruction it changes; heading the post it only marks the post edited,
            // and one that only reports it carried out ("Close all / Edit: closed at +50 pips ✅")
            // changes nothing.
            if (opens || after >= text.size() || text[after] != ':')
                return false;
            static constexpr WordList done { std::array<std::string_view, 2> { "CLOSED", "DONE" } };
            static constexpr WordList unsaid { std::array<std::string_view, 12> { "NOT", "HALF", "PARTIAL",
                "PARTIALLY", "ONLY", "HOLD", "WAIT", "YET", "KEEP", "BUT", "EXCEPT", "REST" } };
            size_t told = skip_blanks(text, after + 1);
            if (!contains(done, word_from(text, told)))
                return true;
            std::string_view rest = text.substr(told, std::min(text.find('\n', told), text.size()) - told);
            return any_token(rest, [](std::string_view other) { return contains(unsaid, bare_word(other)); });
        }
        case 'D':
            // "Disregard TP2" tells not to wait for a target, calling nothing off.
            return !(next == "TARGET" || next == "TARGETS" || next == "TPS"
                || (next.starts_with("TP") && std::ranges::all_of(next.substr(2), is_digit)));
        case 'C':
            // "Correction:" heads a correction; "gold in correction" tells of the market.
            if (word == "CORRECTION")
                return after < text.size() && (text[after] == ':' || text[after] == '-');
            return next == "CLOSE" || next == "CLOSING";
        default:
            return true;
        }
    });
}

// Whether a management post names an instrument by a common name the parser does not read as one
// ("Close cable", "Close the euro", "Move SL to BE on bitcoin", "Close fiber half"): read as naming
// none, the instruction reached the channel's newest trade of any instrument.
bool names_instrument_by_nickname(std::string_view text)
{
    static constexpr WordList nicknames { std::array<std::string_view, 27> { "CABLE", "FIBER", "FIBRE", "EURO", "YEN",
        "POUND", "STERLING", "AUSSIE", "KIWI", "LOONIE", "SWISSY", "SWISSIE", "BITCOIN", "ETHEREUM", "ETHER", "SOLANA",
        "RIPPLE", "DOGECOIN", "APPLE", "TESLA", "NVIDIA", "AMAZON", "NETFLIX", "PLATINUM", "PALLADIUM", "COPPER",
        "NATGAS" } };
    return any_token(text, [](std::string_view token) { return contains(nicknames, bare_word(token)); });
}

// Whether a class of instruments opening a clause of its own only tells of the market ("Close all,
// crypto is crashing", "Close all gold, crypto hold"): a clause that acts on it names its trades.
bool tells_of_class(std::string_view text, size_t at, std::string_view word)
{
    static constexpr WordList trades { std::array<std::string_view, 8> { "TRADE", "TRADES", "POSITION", "POSITIONS",
        "PAIRS", "ORDERS", "ENTRIES", "TOO" } };
    size_t before = at;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t'))
        --before;
    if (before == 0 || std::string_view(",.!;").find(text[before - 1]) == std::string_view::npos)
        return false;
    size_t after = at + word.size();
    // "Crypto: close all" heads the clause that acts on it.
    if (after < text.size() && text[after] == ':')
        return false;
    return !contains(trades, word_from(text, skip_blanks(text, after)));
}

// Whether a management post names a class of instruments rather than one ("Close all USD pairs",
// "Close all crypto", "Move SL to BE on all JPY pairs"): the trades an instruction reaches are told
// apart by instrument only, and a close of all would close the other classes' trades too. "All
// pairs" alone is every trade.
bool names_instrument_class(std::string_view text)
{
    static constexpr WordList classes { std::array<std::string_view, 13> { "CRYPTO", "CRYPTOS", "INDICES", "INDEXES",
        "FOREX", "METALS", "STOCKS", "COMMODITIES", "ALTCOINS", "ALTS", "COINS", "MAJORS", "MINORS" } };
    static constexpr WordList qualifiers { std::array<std::string_view, 13> { "USD", "EUR", "JPY", "GBP", "AUD", "NZD",
        "CAD", "CHF", "YEN", "MAJOR", "MINOR", "CROSS", "EXOTIC" } };
    std::string_view previous;
    return any_token(text, [&](std::string_view token) {
        std::string_view word = bare_word(token);
        size_t at = static_cast<size_t>(word.data() - text.data());
        // A hashtag files the post ("#forex"), naming nothing it acts on.
        bool tag = at > 0 && text[at - 1] == '#';
        bool found = !tag
            && ((contains(classes, word) && !tells_of_class(text, at, word))
                || ((word == "PAIRS" || word == "CROSSES") && contains(qualifiers, previous)));
        previous = word;
        return found;
    });
}

// Where the first side word after the post's first close word stands, not naming a running trade;
// npos without one.
size_t side_after_close(std::string_view text)
{
    bool closed = false;
    size_t side = std::string_view::npos;
    any_token(text, [&](std::string_view token) {
        std::string_view word = bare_word(token);
        if (!closed) {
            closed = is_close_verb(word);
            return false;
        }
        if (!side_from_word(word) || side_names_running_trade(text, word))
            return false;
        side = static_cast<size_t>(word.data() - text.data());
        return true;
    });
    return side;
}

// Whether `symbol` is first named at or after `side` (never when `side` is npos).
bool named_first_after_side(std::string_view text, size_t side, std::string_view symbol)
{
    if (side == std::string_view::npos)
        return false;
    size_t named = std::string_view::npos;
    any_token(text, [&](std::string_view token) {
        if (!same_instrument(Unseparated(bare_word(token)).view(), symbol))
            return false;
        named = static_cast<size_t>(token.data() - text.data());
        return true;
    });
    return named != std::string_view::npos && named > side;
}

// The reading of a post `text` from its normalised text, which it marks as it reads.
static ParseOutcome read_normalised(std::string_view text, std::string normal)
{
    if (!has_readable_text(normal))
        return Ignored { "message has no readable text" };
    blank_price_places(normal);

    std::string told = without_questions(normal);
    // What the steps below ask of either text more than once is worked out once; the readings of
    // parts keep views of both texts, so they go first.
    TextFacts told_post(told);
    TextFacts normal_post(normal);
    PartReadings parts;
    auto management = management_intents(told_post);
    if (auto* refused = std::get_if<Rejected>(&management))
        return std::move(*refused);
    auto& found = std::get<Management>(management);
    if (found.intents.empty()) {
        // An entry repeated beside a stop or target reported as changed is the running trade; a
        // change planned for later ("SL moved to BE at TP1") is advice that goes with the entry.
        auto tokens = tokens_of(normal);
        ParseOutcome outcome = entry_signal(normal, tokens);
        if (std::holds_alternative<ParsedEntrySignal>(outcome) && reports_level_change(normal)) {
            const auto& unconditioned = normal_post.unconditioned();
            if (!unconditioned || reports_level_change(*unconditioned))
                return Rejected { std::string(holds_entry_and_change) };
        }
        if (std::holds_alternative<ParsedEntrySignal>(outcome) && closes_before_entry(told))
            return Rejected { std::string(holds_entry_and_change) };
        outcome = entered_now(normal, std::move(outcome), tokens);
        // An instruction read as none for what it waits for or names must still be told apart.
        const auto* ignored = std::get_if<Ignored>(&outcome);
        if (ignored && ignored->reason == "no trading instruction") {
            if (auto refusal = unread_instruction_refusal(told))
                return Rejected { std::string(*refusal) };
            if (auto refusal = later_instruction_refusal(told_post))
                return Rejected { std::string(*refusal) };
        }
        return outcome;
    }
    if (auto reply = read_quoting_reply(text, normal))
        return std::move(*reply);
    if (calls_off_instruction(told))
        return Rejected { std::string(called_off_instruction) };
    if (names_instrument_class(told))
        return Rejected { std::string(class_of_instruments) };
    if (auto entry = entry_with_stop_or_target_phrase(normal, found))
        return entered_now(normal, std::move(*entry));
    // The two readings of a cancel read the tokens of the same text: the first to ask reads them.
    std::optional<std::vector<std::string_view>> normal_tokens;
    if (auto alone = market_entry_with_untriggered_cancel(normal, found, normal_tokens))
        return std::move(*alone);
    if (auto entry = pending_entry_with_its_cancel(normal, found, normal_tokens))
        return entered_now(normal, std::move(*entry));
    if (auto entry = entry_with_close_before(normal, found))
        return std::move(*entry);
    if (auto entry = entry_asked_with_booking(told_post, normal, found))
        return std::move(*entry);
    if (wait_heads_instruction(normal))
        return Ignored { "no trading instruction" };
    if (found.trailing)
        return Rejected { "trailing stop distances are not supported yet" };
    TradesNamed named = trades_named(told_post.acting());
    if (named == TradesNamed::one_of_several)
        return Rejected { std::string(one_trade_of_several) };
    // A re-entry asked beside a stop or target change ("Close half and move SL to BE. Then re-enter
    // at 2335") is a new entry no reading takes: carried out, the change alone would drop it.
    bool changes_level = std::ranges::any_of(found.intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::BreakEven>(intent.value)
            || std::holds_alternative<protocol::ManageIntent::SetStop>(intent.value)
            || std::holds_alternative<protocol::ManageIntent::SetTarget>(intent.value);
    });
    auto reentry = asks_reentry_at_price(told);
    if (changes_level && (reentry || entry_beside_break_even(told, found)))
        return Rejected { std::string(holds_entry_and_change) };
    // So is an entry after a close ("Close half. Then BUY GOLD 2335 SL 2325 TP 2350"), also one
    // that reads as an entry only without a level it sets ("Close half. BUY GOLD 2340 SL 2330 TP 2360
    // Set SL 2330"): read as the close and the change, its level went to the running trade; and a
    // re-entry given its own levels ("Close now and re-enter at 2330 SL 2320 TP 2350"). One without
    // them ("Close and re-enter at 2330") is no entry to lose.
    if (closes_now(found.intents)
        && (entry_after_close(told) || ((found.stop || found.target) && entry_after_close(without_level_phrases(told, found)))
            || entry_after_close_all_without_levels(told, found)
            || (reentry && gives_level(std::string_view(told).substr(*reentry)))))
        return Rejected { std::string(holds_entry_and_change) };
    // Beside several instruments a second stop is refused below as another instrument's.
    if (gives_second_stop(told_post.acting(), found) && !told_post.names_several_instruments())
        return Rejected { std::string(unclear_stop) };
    if (gives_second_target(told, found))
        return Rejected { std::string(unclear_target) };
    // An instrument named only where the post asks ("Close GOLD? Move SL to BE") is still the
    // one it is about; another word of the question ("Anyone closed half?") is not.
    auto symbol = acting_symbol(told_post, parts);
    // Without a question blanked the two texts are one, and so is what they name.
    if (!symbol && told != normal) {
        if (auto asked = acting_symbol(normal_post, parts); asked && names_instrument(*asked))
            symbol = std::move(asked);
    }
    if (symbol && contains(shaped_chatter, *symbol))
        symbol.reset();
    // The index is no instrument where the exchange heads a ticker ("NASDAQ: TSLA. Close half").
    // Looked up with find: contains, inlined here, has g++ 12 warn of `symbol` as uninitialised.
    if (symbol && std::ranges::find(exchanges, *symbol) != exchanges.end() && exchange_heads_ticker(told))
        return Rejected { std::string(unknown_instrument) };
    // All trades but some would need the others told apart from them, which is not done: acting on
    // the instrument named would close or move exactly what was to be kept, and acting on every
    // trade would take those too.
    auto kept = left_out(told);
    auto is_kept = [&kept](std::string_view name) {
        return std::ranges::any_of(kept.instruments, [&](const std::string& other) { return same_instrument(other, name); });
    };
    bool leaves_out = !kept.instruments.empty() && (!symbol || is_kept(*symbol));
    if (kept.excepts || (leaves_out && !keeps_running(told, kept, symbol, found.intents)))
        return Rejected { std::string(leaves_out_instrument) };
    // So would all closed with the runners kept ("Close all but keep runners", "Close all, keep the
    // runners"), as "Close all but one" would: the trades left running are no others told apart.
    bool closes_all = std::ranges::any_of(found.intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::CloseAll>(intent.value);
    });
    if (closes_all && rest_of_trade(told) == Rest::kept)
        return Rejected { std::string(leaves_out_instrument) };
    // A side after a close of all asks a new trade ("Close all, then buy gold at 2340"), levels or
    // none: its instrument read as the close's, only that instrument's trades closed, and the entry
    // was lost. Naming none, the close reaches every trade as asked ("Close all now, we buy later").
    if (closes_all && symbol && named_first_after_side(told, side_after_close(told), *symbol))
        return Rejected { std::string(holds_entry_and_change) };
    // A name read as no instrument where the post plainly names one ("Close GOLD.pro now") must not
    // leave the channel's newest trade of any instrument to take the instruction.
    if ((!symbol || !names_instrument(*symbol)) && any_token(told, names_unread_instrument))
        return Rejected { std::string(unknown_instrument) };
    // So must a ticker the parser does not know where an instrument stands ("Close TSLA", "TSLA SL
    // to BE"), and it must not leave another instrument named beside it to take its instruction.
    if (names_unknown_ticker(told, text))
        return Rejected { std::string(unknown_instrument) };
    if ((!symbol || !names_instrument(*symbol)) && names_instrument_by_nickname(told))
        return Rejected { std::string(unknown_instrument) };
    // Asked about where nothing else names an instrument ("Should I close TSLA? Move SL to BE"),
    // the ticker is what the post is about, as a known instrument asked about is.
    if (!symbol && told != normal && names_unknown_ticker(normal, text))
        return Rejected { std::string(unknown_instrument) };
    // So must a ticker an entry above the instruction trades ("TSLA BUY NOW SL 240 TP 260 / Move SL
    // to BE"): the post is about that trade, as it is about gold's where gold is named.
    if ((!symbol || !names_instrument(*symbol)) && entry_names_unknown_ticker(told, text))
        return Rejected { std::string(unknown_instrument) };
    // A share of every trade reaches the trades of an instrument named; without one it would reach
    // only the newest trade or the one answered, and the others stay whole.
    if (found.share_of_all && (!symbol || !names_instrument(*symbol)))
        return Rejected { std::string(share_of_every_trade) };
    // So do both trades, or the two: without an instrument named they would reach only the newest
    // trade or the one answered, and the other stays open.
    if (named == TradesNamed::several && (!symbol || !names_instrument(*symbol)))
        return Rejected { std::string(several_trades_unnamed) };
    // A stop to break-even is a new level as well ("Move SL to BE. EURUSD also +40 pips").
    for (const auto& stop : { found.stop, found.break_even }) {
        if (symbol && stop && level_apart_from_instrument(told, normal, *stop))
            return Rejected { std::string(unclear_stop) };
    }
    if (symbol && found.target && level_apart_from_instrument(told, normal, *found.target))
        return Rejected { std::string(unclear_target) };
    bool closes = std::ranges::any_of(found.intents, [](const protocol::ManageIntent& intent) {
        return std::holds_alternative<protocol::ManageIntent::Close>(intent.value);
    });
    if (symbol && closes && named_only_where_left(told_post))
        return Rejected { std::string(unclear_share) };
    // So is a close told in a sentence naming no instrument, where the post names one only in a
    // remark after it ("Close half. EURUSD also +40 pips"): the close is not that trade's.
    if (symbol && closes) {
        std::optional<LevelPhrase> close;
        any_token(told, [&](std::string_view token) {
            if (!(kinds_of(token) & closing_word))
                return false;
            size_t at = static_cast<size_t>(token.data() - std::string_view(told).data());
            close = LevelPhrase { at, at + token.size(), false };
            return true;
        });
        if (close && level_apart_from_instrument(told, normal, *close, true))
            return Rejected { std::string(unclear_share) };
    }
    // A plain list of instruments given one instruction acts on each of them; any other post naming
    // several instruments keeps for its instrument only what was said of it.
    if (symbol) {
        if (auto listed = listed_symbols(told_post, *symbol, found.intents)) {
            if (std::ranges::any_of(listed->further, is_kept))
                return Rejected { std::string(leaves_out_instrument) };
            return ParsedManageSignal { std::move(symbol), std::move(listed->intents), std::move(listed->further) };
        }
    }
    // A share right after the instrument of a close that reads as none ("Close GOLDM half", "Close
    // NIKKEIM 1/2") is not the whole trade.
    if (symbol && closes_in_full(found.intents) && share_after_name(told, *symbol))
        return Rejected { std::string(unclear_share) };
    if (told_post.names_several_instruments()) {
        // A share named beside several instruments that reads as no share of any of them ("Close
        // GBPJPY and USDJPY 50% now, thanks") is not the whole of the first.
        if (closes_in_full(found.intents) && names_share(told_post.acting()))
            return Rejected { std::string(unclear_share) };
        // A choice between instruments ("Close EURUSD or GOLD") is an instruction for none of them.
        if (offers_choice_of_instruments(told))
            return Rejected { std::string(treats_instruments_differently) };
        // A second new stop or target in one clause with the first is another instrument's
        // ("EURUSD SL to 1.0850 GOLD SL to 2345"): the clauses do not part them.
        if ((found.stop && stop_move(std::string_view(told).substr(found.stop->to)))
            || (found.target && set_target_pattern().present(std::string_view(told).substr(found.target->to))))
            return Rejected { std::string(treats_instruments_differently) };
        size_t asked = found.intents.size();
        auto own = instructions_for(told, told_post.acting(), symbol, std::move(found.intents), parts);
        if (auto* refused = std::get_if<Rejected>(&own))
            return std::move(*refused);
        found.intents = std::move(std::get<std::vector<protocol::ManageIntent>>(own));
        if (!found.intents.empty() && found.intents.size() < asked)
            return Rejected { std::string(treats_instruments_differently) };
        if (found.intents.empty())
            return Ignored { "no trading instruction" };
    }
    // A whole close of both closes each trade of the instrument, the answered one's and the other.
    if (named == TradesNamed::several && closes_in_full(found.intents))
        found.intents = { protocol::ManageIntent { protocol::ManageIntent::CloseAll {} } };
    return ParsedManageSignal { std::move(symbol), std::move(found.intents) };
}

static ParseOutcome read_signal(std::string_view text) { return read_normalised(text, normalise(text)); }

// A reading settled on a word of chat for its instrument: an entry names none it can trade, and an
// instruction is for the trade it answers, as without the word. The rest of the reading stands as
// it was made, a refusal among them: the word is told apart here, once per post.
// `normal` is normalise(text), as the reading made it.
static ParseOutcome without_chat_word_symbol(ParseOutcome read, std::string_view text, std::string_view normal)
{
    auto chat = [text, normal](const std::string& symbol) { return symbol_is_chat_word(symbol, normal, text); };
    if (const auto* entry = std::get_if<ParsedEntrySignal>(&read); entry && chat(entry->symbol))
        return Rejected { std::string(missing_symbol) };
    if (auto* manage = std::get_if<ParsedManageSignal>(&read); manage && manage->symbol && chat(*manage->symbol))
        manage->symbol.reset();
    return read;
}

// A reading that fails inside (a fault of the parser, or memory running out) refuses the post:
// one message must never stop the source it came from, nor be traded on half a reading.
ParseOutcome parse_signal(std::string_view text)
{
    try {
        // Normalised once: the reading marks its own copy, and the word of chat is told apart in it.
        std::string normal = normalise(text);
        return without_chat_word_symbol(read_normalised(text, normal), text, normal);
    } catch (const std::exception& failure) {
        // The text stays out of the log: chat posts are the trader's.
        log::error(log_target, "a post could not be read", {{"error", failure.what()}, {"bytes", std::to_string(text.size())}});
        return Rejected { std::string(unreadable_message) };
    }
}

namespace detail {

std::string make_loops_possessive(std::string_view pattern) { return PatternReader(pattern).rewrite(); }

std::span<const PatternSource> pattern_sources() { return pattern_table; }

bool folds_into_ascii(std::string_view text)
{
    return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

std::vector<std::string_view> symbol_tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    // Room for a token in every few bytes, as posts hold them: grown from nothing, a long post's
    // list was copied at each doubling.
    tokens.reserve(text.size() / 5 + 4);
    any_token(text, [&tokens](std::string_view token) {
        tokens.push_back(token);
        return false;
    });
    return tokens;
}

std::vector<std::string> top_level_alternatives(std::string_view pattern)
{
    // Whole-pattern flags such as "(?i)" go in front of every alternative.
    std::string_view flags;
    if (pattern.starts_with("(?")) {
        size_t close = pattern.find(')');
        std::string_view inside = pattern.substr(2, close == std::string_view::npos ? 0 : close - 2);
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            flags = pattern.substr(0, close + 1);
    }
    std::string_view body = pattern.substr(flags.size());
    std::vector<std::string> out;
    int depth = 0;
    bool in_class = false;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
            // A ']' right after '[' or '[^' is a member of the class.
            if (i + 1 < body.size() && body[i + 1] == '^')
                ++i;
            if (i + 1 < body.size() && body[i + 1] == ']')
                ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            out.push_back(std::string(flags) + std::string(body.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(std::string(flags) + std::string(body.substr(start)));
    return out;
}

}

}
