// Value-string tables.

#include "osi_vsmap.h"

#include <string.h>

namespace {

// Changes only the bytes A to Z, whatever the locale, so any other byte must match exactly.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        if (asciiLower(*a) != asciiLower(*b))
            return false;
    }
    // At least one text has ended here, so this holds only when both have: "ab" against "abc"
    // compares NUL with 'c' and fails.
    return *a == *b;
}

uint32_t firstWord(const void *p)
{
    uint32_t word;
    // Copied bytewise because `p` may not be aligned for a 32-bit load.
    memcpy(&word, p, sizeof(word));
    return word;
}

} // namespace

extern "C" {

// The table ends at the entry with a null `str`, whose value is never compared; among duplicate
// values the first wins.
const osiValueStrMap_t *osiVsmapFindByVal(const osiValueStrMap_t *map, uint32_t value)
{
    if (map == nullptr)
        return nullptr;
    for (; map->str != nullptr; map++) {
        if (map->value == value)
            return map;
    }
    return nullptr;
}

const char *osiVsmapFindStr(const osiValueStrMap_t *map, uint32_t value, const char *defval)
{
    const osiValueStrMap_t *entry = osiVsmapFindByVal(map, value);
    return entry != nullptr ? entry->str : defval;
}

const osiValueStrMap_t *osiVsmapFindByIStr(const osiValueStrMap_t *map, const char *str)
{
    if (map == nullptr || str == nullptr)
        return nullptr;
    for (; map->str != nullptr; map++) {
        if (equalIgnoringCase(map->str, str))
            return map;
    }
    return nullptr;
}

// Unlike the linear lookups, this goes by `count` instead of the terminator and needs entries in
// ascending order of value.
const char *osiVsmapBsearch(uint32_t value, const osiValueStrMap_t *map, size_t count, const char *defval)
{
    const auto *entry = static_cast<const osiValueStrMap_t *>(
        osiBsearchUint32(map, count, sizeof(osiValueStrMap_t), offsetof(osiValueStrMap_t, value), value));
    return entry != nullptr ? entry->str : defval;
}

const void *osiBsearchUint32(const void *records, size_t count, size_t record_size, size_t key_offset, uint32_t key)
{
    if (records == nullptr)
        return nullptr;
    const auto *base = static_cast<const uint8_t *>(records);
    size_t low = 0;
    size_t high = count;
    // The key can only lie in [low, high). With keys 10, 20, 30, 40, a search for 25 probes 30,
    // then 20, and ends at low = high = 2.
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const uint8_t *record = base + mid * record_size;
        uint32_t at;
        memcpy(&at, record + key_offset, sizeof at);
        if (at == key)
            return record;
        if (at < key)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

bool osiIsUintInList(uint32_t value, const uint32_t *list, size_t count)
{
    if (list == nullptr)
        return false;
    for (size_t n = 0; n < count; n++) {
        if (list[n] == value)
            return true;
    }
    return false;
}

int osiUintIdCompare(const void *key, const void *p)
{
    const uint32_t a = firstWord(key);
    const uint32_t b = firstWord(p);
    // Compared, not subtracted: 0 - 0xffffffff would wrap to 1 and order 0 after the largest
    // value.
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // extern "C"
