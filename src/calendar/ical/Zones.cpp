/*
 * Turns iCalendar TZID strings into libical zones. builtinZone strips known vendor prefixes, maps
 * UTC aliases to libical's UTC zone, and otherwise builds a VTIMEZONE from the system's TZif file,
 * falling back to libical's built-in zone. windowsNamedZone first maps a Windows name to an IANA
 * one through ICU. Both cache each string's result, misses included, for the life of the process.
 * ZoneResolver::zoneOf tries these in turn, with the calendar's own VTIMEZONE between them, and
 * returns the caller's fallback when none matches.
 */
#include "calendar/ical/Zones.h"

#include <unicode/ucal.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarvio::ical {

namespace {

// The IANA zone of a Windows zone name, from the Unicode CLDR mapping
// (through ICU); "" when it names none.
std::string windowsZone(const std::string& name)
{
    // The limit keeps the name within the 128-unit buffer ICU writes into.
    if (name.empty() || name.size() > 128)
        return {};
    // Each byte becomes one UTF-16 unit.
    std::vector<UChar> windows(name.begin(), name.end());
    UChar zone[128];
    UErrorCode status = U_ZERO_ERROR;
    // A null region asks ICU for its default territory mapping.
    int32_t length = ucal_getTimeZoneIDForWindowsID(windows.data(), static_cast<int32_t>(windows.size()), nullptr, zone,
        static_cast<int32_t>(std::size(zone)), &status);
    // A length that fills the whole buffer is treated as cut short.
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(std::size(zone)))
        return {};
    std::string result;
    for (int32_t i = 0; i < length; ++i) {
        // Narrowing to char is exact only for ASCII, so anything else gives no zone.
        if (zone[i] > 0x7F)
            return {};
        result += static_cast<char>(zone[i]);
    }
    return result;
}

// The system's time-zone database, which Debian keeps current; libical's own
// copy is years behind for several zones.
const char* const zoneDirectory = "/usr/share/zoneinfo";

bool isOlsonName(const std::string& name)
{
    // Rejecting a leading or trailing "/" and any ".." keeps the path built from the name inside
    // zoneDirectory.
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/' || name.find("..") != std::string::npos)
        return false;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Names such as "America/Argentina/Buenos_Aires" or "Etc/GMT+5" pass; spaces, dots and
        // other characters fail.
        if (!plain && c != '/' && c != '_' && c != '-' && c != '+')
            return false;
    }
    return true;
}

// One local time type of a TZif file: UT offset in seconds, its daylight flag and its
// abbreviation.
struct LocalType {
    int32_t offset = 0;
    bool daylight = false;
    std::string abbreviation;
};

// A change at `at` Unix seconds to the local time type at index `type` of ZoneFile::types.
struct Transition {
    int64_t at = 0;
    size_t type = 0;
};

// What a TZif file (RFC 8536) says: its transitions and local time types.
struct ZoneFile {
    std::vector<Transition> transitions;
    std::vector<LocalType> types;
};

uint32_t bigEndian32(const unsigned char* bytes)
{
    // TZif stores every integer big-endian, most significant byte first.
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

int64_t bigEndian64(const unsigned char* bytes)
{
    return static_cast<int64_t>((uint64_t(bigEndian32(bytes)) << 32) | bigEndian32(bytes + 4));
}

std::optional<std::vector<unsigned char>> readSmallFile(const std::string& path)
{
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + read);
        // Checked after each chunk, so up to one MiB plus one buffer is read before the file is
        // refused.
        if (bytes.size() > (1 << 20))
            return std::nullopt;
    }
    return bytes;
}

// Every count is checked against the bytes there before anything is read.
std::optional<ZoneFile> parseZoneFile(const std::vector<unsigned char>& bytes)
{
    // Magic, version, 15 reserved bytes, then six 4-byte counts.
    constexpr size_t headerSize = 44;
    // Parses the data block whose header starts at `at` and returns the offset just past it; with
    // a null `into` it only checks and measures the block.
    auto block = [&](size_t at, size_t timeSize, ZoneFile* into) -> std::optional<size_t> {
        if (bytes.size() < at + headerSize || std::string(bytes.begin() + at, bytes.begin() + at + 4) != "TZif")
            return std::nullopt;
        const unsigned char* counts = bytes.data() + at + 20;
        // Widened to 64 bits so the size sum below cannot overflow, whatever the 32-bit counts
        // hold.
        uint64_t utCount = bigEndian32(counts), stdCount = bigEndian32(counts + 4), leapCount = bigEndian32(counts + 8),
                 timeCount = bigEndian32(counts + 12), typeCount = bigEndian32(counts + 16),
                 charCount = bigEndian32(counts + 20);
        // Each transition is a time plus a one-byte type index, each type 6 bytes, each leap
        // record a time plus 4 bytes, each indicator one byte. With 4-byte times, 10 transitions,
        // 2 types and 8 abbreviation bytes the block is 50 + 12 + 8 = 70 bytes.
        uint64_t size = timeCount * (timeSize + 1) + typeCount * 6 + charCount + leapCount * (timeSize + 4) + stdCount
            + utCount;
        // The first test already ensured at + headerSize fits, so the subtraction cannot wrap; 256
        // is the most types a one-byte index can name.
        if (typeCount == 0 || typeCount > 256 || bytes.size() - at - headerSize < size)
            return std::nullopt;
        if (into) {
            const unsigned char* times = bytes.data() + at + headerSize;
            const unsigned char* indices = times + timeCount * timeSize;
            const unsigned char* types = indices + timeCount;
            const unsigned char* names = types + typeCount * 6;
            for (uint64_t i = 0; i < typeCount; ++i) {
                const unsigned char* type = types + i * 6;
                LocalType local;
                local.offset = static_cast<int32_t>(bigEndian32(type));
                local.daylight = type[4] != 0;
                // The abbreviation runs from its index to the first NUL or the end of the
                // character bytes.
                for (size_t c = type[5]; c < charCount && names[c]; ++c)
                    local.abbreviation += static_cast<char>(names[c]);
                // Offsets of 26 hours or more either way make the whole file unusable.
                if (local.offset <= -26 * 3600 || local.offset >= 26 * 3600)
                    return std::nullopt;
                into->types.push_back(local);
            }
            for (uint64_t i = 0; i < timeCount; ++i) {
                // Version-1 times are signed 32-bit, so they are sign-extended.
                int64_t time = timeSize == 8 ? bigEndian64(times + i * 8) : static_cast<int32_t>(bigEndian32(times + i * 4));
                // A transition naming a type that does not exist rejects the file.
                if (indices[i] >= typeCount)
                    return std::nullopt;
                into->transitions.push_back({time, indices[i]});
            }
        }
        return at + headerSize + size;
    };
    if (bytes.size() < headerSize)
        return std::nullopt;
    // From version '2' on, a second block with 64-bit times follows the first; the first is then
    // only measured to find where the second starts, and only the second is read.
    bool wide = bytes[4] >= '2';
    ZoneFile zone;
    auto end = block(0, 4, wide ? nullptr : &zone);
    if (!end)
        return std::nullopt;
    if (wide && !block(*end, 8, &zone))
        return std::nullopt;
    return zone;
}

// Builds the DAYLIGHT or STANDARD observance for a change at `at` into `after`. DTSTART is
// wall-clock time in the offset before the change: a change at 01:00 UTC from offset +3600 starts
// at 02:00.
icalcomponent* observance(const LocalType& before, const LocalType& after, int64_t at)
{
    icalcomponent* change = icalcomponent_new(after.daylight ? ICAL_XDAYLIGHT_COMPONENT : ICAL_XSTANDARD_COMPONENT);
    std::time_t wall = static_cast<std::time_t>(at + before.offset);
    std::tm fields {};
    ::gmtime_r(&wall, &fields);
    icaltimetype start = icaltime_null_time();
    start.year = fields.tm_year + 1900;
    start.month = fields.tm_mon + 1;
    start.day = fields.tm_mday;
    start.hour = fields.tm_hour;
    start.minute = fields.tm_min;
    start.second = fields.tm_sec;
    icalcomponent_add_property(change, icalproperty_new_dtstart(start));
    icalcomponent_add_property(change, icalproperty_new_tzoffsetfrom(before.offset));
    icalcomponent_add_property(change, icalproperty_new_tzoffsetto(after.offset));
    if (!after.abbreviation.empty())
        icalcomponent_add_property(change, icalproperty_new_tzname(after.abbreviation.c_str()));
    return change;
}

// The zone as the system's database has it, one observance per change
// (the files Debian ships list every change up to 2037).
icaltimezone* systemZone(const std::string& name)
{
    // Checking the name before building the path keeps lookups inside zoneDirectory.
    if (!isOlsonName(name))
        return nullptr;
    auto bytes = readSmallFile(std::string(zoneDirectory) + "/" + name);
    auto file = bytes ? parseZoneFile(*bytes) : std::nullopt;
    // A missing or malformed file gives null, and builtinZone then tries libical's own zone.
    if (!file)
        return nullptr;
    icalcomponent* definition = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
    icalcomponent_add_property(definition, icalproperty_new_tzid(name.c_str()));
    icalcomponent_add_property(definition, icalproperty_new_location(name.c_str()));
    // Type 0 holds before the first change.
    const LocalType* current = &file->types[0];
    // A very early start makes type 0 cover everything before the first change listed.
    icaltimetype earliest = icaltime_null_time();
    earliest.year = 1601;
    earliest.month = earliest.day = 1;
    icalcomponent* first = observance(*current, *current, 0);
    icalproperty* start = icalcomponent_get_first_property(first, ICAL_DTSTART_PROPERTY);
    icalproperty_set_dtstart(start, earliest);
    icalcomponent_add_component(definition, first);
    // libical expands zones no further than 2037.
    constexpr int64_t before1800 = -5364662400;
    constexpr int64_t after2037 = 2177452800;
    for (const auto& transition : file->transitions) {
        const LocalType& next = file->types[transition.type];
        // Changes that alter neither offset nor daylight flag add no observance, but `current`
        // still moves on so the next TZOFFSETFROM is right.
        if (transition.at >= before1800 && transition.at < after2037
            && (next.offset != current->offset || next.daylight != current->daylight))
            icalcomponent_add_component(definition, observance(*current, next, transition.at));
        current = &next;
    }
    icaltimezone* zone = icaltimezone_new();
    // On success the zone holds the definition; on failure both are freed here.
    if (!icaltimezone_set_component(zone, definition)) {
        icalcomponent_free(definition);
        icaltimezone_free(zone, 1);
        return nullptr;
    }
    return zone;
}

}

const icaltimezone* builtinZone(const std::string& tzid)
{
    // Kept for the life of the process, as libical keeps its built-in zones.
    static auto& known = *new std::unordered_map<std::string, const icaltimezone*>;
    // Misses are cached as null too, so each TZID reads the disk at most once.
    if (auto found = known.find(tzid); found != known.end())
        return found->second;
    std::string name = tzid;
    // The longer freeassociation prefix is tried first;
    // "/freeassociation.sourceforge.net/Tzfile/Europe/Paris" becomes "Europe/Paris".
    for (const char* prefix : {"/freeassociation.sourceforge.net/Tzfile/", "/freeassociation.sourceforge.net/",
             "/softwarestudio.org/Olson_20011030_5/", "/mozilla.org/20050126_1/", "/mozilla.org/20070129_1/"}) {
        if (name.rfind(prefix, 0) == 0) {
            name = name.substr(std::char_traits<char>::length(prefix));
            break;
        }
    }
    const icaltimezone* zone = nullptr;
    if (name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Z")
        zone = icaltimezone_get_utc_timezone();
    else if (auto* system = systemZone(name))
        zone = system;
    else if (!name.empty())
        zone = icaltimezone_get_builtin_timezone(name.c_str());
    // Keyed by the TZID as given, prefix included.
    known.emplace(tzid, zone);
    return zone;
}

const icaltimezone* windowsNamedZone(const std::string& tzid)
{
    // Kept for the life of the process, as libical keeps its built-in zones.
    static auto& known = *new std::unordered_map<std::string, const icaltimezone*>;
    if (auto found = known.find(tzid); found != known.end())
        return found->second;
    std::string name = windowsZone(tzid);
    // Going through builtinZone gives Windows names the system data and its cache.
    const icaltimezone* zone = name.empty() ? nullptr : builtinZone(name);
    known.emplace(tzid, zone);
    return zone;
}

const icaltimezone* ZoneResolver::zoneOf(icalproperty* property, const icaltimezone* fallback)
{
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    const char* tzid = parameter ? icalparameter_get_tzid(parameter) : nullptr;
    // A value without TZID is left to the caller's fallback.
    if (!tzid)
        return fallback;
    // Known names win over the calendar's own VTIMEZONE.
    if (auto zone = builtinZone(tzid))
        return zone;
    // Only a VCALENDAR can carry VTIMEZONEs; a lone VEVENT or VTODO skips this step.
    if (calendar && icalcomponent_isa(calendar) == ICAL_VCALENDAR_COMPONENT) {
        if (auto zone = icalcomponent_get_timezone(calendar, tzid)) {
            // Marks that the result points into the calendar's components.
            usedFileZone = true;
            return zone;
        }
    }
    // Windows names are tried only after the calendar's own zones.
    if (auto zone = windowsNamedZone(tzid))
        return zone;
    return fallback;
}

}
