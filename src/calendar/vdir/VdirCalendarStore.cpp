/*
 * Serves calendars and reminder lists stored as vdir folders on disk, where each collection is a
 * subfolder with optional displayname and color files and one .ics file per item. scan lists the
 * collection folders under a kind's folder in name order and appends configured external folders;
 * when items are wanted it takes each collection's parsed files from the item cache. Every read
 * goes through scan, so the folders are listed again on each call. Saves serialize the item, write
 * it atomically, parse the file back and delete it if it does not read as written. ensureLayout
 * runs before scans and creates a default tree once, built aside and renamed into place.
 */
#include "calendar/vdir/VdirCalendarStore.h"

#include "calendar/ical/Forms.h"
#include "calendar/vdir/AtomicFile.h"
#include "calendar/vdir/IcsWriter.h"
#include "channel/UserFolders.h"
#include "channel/Utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace tarvio {

using vdir::Seconds;

namespace {

// 16 MiB; larger item files are neither read nor written, and metadata files over 4096 bytes are
// treated as absent.
constexpr size_t largestItemFile = 16 * 1024 * 1024;
constexpr size_t largestMetadataFile = 4096;

const char* const calendarsFolder = "calendars";
const char* const remindersFolder = "reminders";

// Deleter that lets unique_ptr close the directory stream on every return path.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Names in a folder, dot-files left out, sorted so the order is stable.
std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(path.c_str()));
    if (!directory)
        return names;
    while (dirent* entry = ::readdir(directory.get())) {
        // Skipping every name with a leading dot drops '.' and '..' and also the hidden
        // temporaries that writeFileAtomically creates while a save is in progress.
        if (entry->d_name[0] == '.')
            continue;
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isDirectory(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The file's text without trailing line breaks, made valid UTF-8; none when the file is missing,
// not regular or over 4096 bytes.
std::optional<std::string> metadata(const std::string& path)
{
    std::string text;
    if (!vdir::readWholeFile(path, text, largestMetadataFile))
        return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return makeValidUtf8(text);
}

// Accepts #RRGGBB or #RRGGBBAA after trailing blanks are trimmed; an alpha pair is checked but
// dropped. Each channel is its hex pair divided by 255, so '#FF8000' gives 1.0, about 0.502 and
// 0.0.
std::optional<Rgb> parseColor(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::string value = *text;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    if (value.size() != 7 && value.size() != 9)
        return std::nullopt;
    if (value[0] != '#' || value.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return std::nullopt;
    auto channel = [&](size_t at) { return std::strtol(value.substr(at, 2).c_str(), nullptr, 16) / 255.0; };
    return Rgb {channel(1), channel(3), channel(5)};
}

// A folder name from a marker file, accepted only as a plain child name.
bool isPlainName(const std::string& name)
{
    // Refusing '/', NUL and a leading dot keeps the name to a single visible entry directly inside
    // the kind's folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos && name[0] != '.';
}

// Item 0 of file 'abc' in 'calendars/work' gives 'calendars/work/abc', and item 2 gives
// 'calendars/work/abc#2'; the same form is rebuilt whenever items are listed or looked up.
std::string itemIdentifier(const std::string& collection, const std::string& name, size_t item)
{
    std::string identifier = collection + "/" + name;
    if (item)
        identifier += "#" + std::to_string(item);
    return identifier;
}

// Callback for nftw: remove deletes files and empty folders, and a nonzero return stops the walk.
int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return ::remove(path);
}

void writeMetadata(const std::string& folder, const std::string& name, const std::string& value)
{
    // The trailing newline is the one that metadata() strips on reading.
    vdir::writeFileAtomically(folder, name, value + "\n");
}

// Missing folders of `path` with `mode` (the umask applies).
bool makeFolders(const std::string& path, mode_t mode)
{
    // Starting at 1, the first prefix is the path's first character; '/a/b/c' tries '/', '/a' and
    // '/a/b', then '/a/b/c' itself, and folders that already exist count as success.
    for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// A new folder beside `path` with a name of its own, mode 0777 before the
// umask, as any other program's; none when it cannot be made.
std::optional<std::string> makeUniqueFolder(const std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkdir fails with EEXIST when the name is taken, so a returned folder is always one this
        // call created.
        std::string candidate = path + "-" + std::to_string(std::random_device {}());
        if (::mkdir(candidate.c_str(), 0777) == 0)
            return candidate;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// What is larger than the reader takes would be saved and never listed.
void refuseOversized(const std::string& text)
{
    // Throws before anything is written, using the same limit the reader applies.
    if (text.size() > largestItemFile)
        throw StoreError("o item passa do tamanho máximo de " + std::to_string(largestItemFile / (1024 * 1024)) + " MB");
}

// The file as a later listing reads it.
vdir::ParsedFile readBack(const std::string& folder, const std::string& name)
{
    std::string text;
    if (!vdir::readWholeFile(folder + "/" + name, text, largestItemFile))
        return {};
    return vdir::parseIcs(text);
}

// The store never keeps a file the helper wrote and cannot read.
void discard(const std::string& folder, const std::string& name)
{
    ::unlink((folder + "/" + name).c_str());
}

Instant now()
{
    // Wall-clock time truncated to milliseconds, used as the stamp for items written now.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}

VdirCalendarStore::VdirCalendarStore(std::string root, bool createDefaults, std::vector<ExternalCollection> external)
    : root(std::move(root)), createDefaults(createDefaults), external(std::move(external))
{
    // Malformed files must never abort the helper.
    icalerror_set_errors_are_fatal(0);
}

std::string VdirCalendarStore::userRoot()
{
    return dataHome() + "/tarvio";
}

std::string VdirCalendarStore::kindFolder(EntityKind kind) const
{
    return root + "/" + (kind == EntityKind::reminders ? remindersFolder : calendarsFolder);
}

// The kind's folder, or the nearest folder above it that exists: what the
// file system lets us do there is what access the kind has.
std::string VdirCalendarStore::nearestFolder(EntityKind kind) const
{
    // Walks up one component at a time until a folder exists, stopping at '/' even when that is
    // not a folder; for example, a root under a missing '/home/u/.local/share' child gives
    // '/home/u/.local/share'. A relative path with no folder above it ends empty.
    std::string path = kindFolder(kind);
    while (!path.empty() && !isDirectory(path)) {
        auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash == std::string::npos ? 0 : slash);
        if (path == "/")
            break;
    }
    return path;
}

int VdirCalendarStore::authorizationStatus(EntityKind kind)
{
    std::string path = nearestFolder(kind);
    if (path.empty())
        return authorization::denied;
    // X_OK is required together with each right because a folder cannot be entered without it;
    // write without read still allows new items to be created.
    bool readable = ::access(path.c_str(), R_OK | X_OK) == 0;
    bool writable = ::access(path.c_str(), W_OK | X_OK) == 0;
    if (readable && writable)
        return authorization::fullAccess;
    if (writable)
        return authorization::writeOnly;
    // Read without write is reported as denied, the same as no access at all.
    return authorization::denied;
}

std::optional<std::string> VdirCalendarStore::accessProblem(EntityKind kind)
{
    std::string path = nearestFolder(kind);
    if (path.empty())
        return std::nullopt;
    bool readable = ::access(path.c_str(), R_OK | X_OK) == 0;
    bool writable = ::access(path.c_str(), W_OK | X_OK) == 0;
    if (readable && writable)
        return std::nullopt;
    // The text covers only the nearest existing folder, which may lie above the kind's own folder.
    std::string folder = "a pasta " + makeValidUtf8(path);
    if (!readable && !writable)
        return folder + " não pode ser lida nem gravada";
    return folder + (readable ? " não pode ser gravada" : " não pode ser lida");
}

void VdirCalendarStore::requestFullAccess(EntityKind kind, AccessCompletion completion)
{
    // There is no one to ask: the answer is what the file system allows.
    bool granted = authorizationStatus(kind) == authorization::fullAccess;
    // The thread is joined at once, so the completion has finished before this returns and
    // capturing it by reference is enough.
    std::thread answer([&completion, granted] { completion(granted, std::nullopt); });
    answer.join();
}

void VdirCalendarStore::ensureLayout()
{
    if (!createDefaults)
        return;
    // Anything already there, even a file, is the user's: never replaced.
    struct stat status;
    // lstat rather than stat, so that even a dangling symlink at the root counts as already
    // present.
    if (::lstat(root.c_str(), &status) == 0)
        return;
    // Built aside and renamed into place, so a crash leaves all or nothing.
    auto slash = root.rfind('/');
    // The root's parent, or '/' when the root has no slash or sits directly under '/'.
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : root.substr(0, slash);
    // The data folder itself is made private, as the base directory rules ask;
    // the store's own folders and files follow the umask.
    if (!makeFolders(parent, 0700))
        return;
    // Built as a hidden folder beside the final root, in the same parent, so the rename below
    // moves it in one step.
    auto made = makeUniqueFolder(parent + "/.tarvio");
    if (!made)
        return;
    std::string building = *made;
    try {
        std::string calendar = building + "/" + calendarsFolder + "/calendario";
        std::string list = building + "/" + remindersFolder + "/lembretes";
        // The collection folders get 0777 before the umask, like any other program's folders.
        if (!makeFolders(calendar, 0777) || !makeFolders(list, 0777))
            throw StoreError("mkdir");
        writeMetadata(calendar, "displayname", "Calendário");
        writeMetadata(calendar, "color", "#1F6FEB");
        writeMetadata(list, "displayname", "Lembretes");
        writeMetadata(list, "color", "#F59E0B");
        writeMetadata(building, "default-calendar", "calendario");
        writeMetadata(building, "default-list", "lembretes");
        // rename replaces only an empty folder; if the root has meanwhile become a file or a
        // non-empty folder, it fails and the partial tree is removed.
        if (::rename(building.c_str(), root.c_str()) == 0)
            return;
    } catch (const StoreError&) {
    }
    ::nftw(building.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<VdirCalendarStore::Collection> VdirCalendarStore::scan(EntityKind kind, bool withItems)
{
    ensureLayout();
    std::string folder = kindFolder(kind);
    std::string prefix = kind == EntityKind::reminders ? remindersFolder : calendarsFolder;
    std::vector<Collection> collections;
    for (const auto& name : folderEntries(folder)) {
        std::string path = folder + "/" + name;
        if (!isDirectory(path))
            continue;
        Collection collection;
        collection.path = path;
        // Identifiers take the form '<calendars or reminders>/<folder name>', which is how
        // defaultCalendar and collectionFor find them.
        collection.calendar.identifier = makeValidUtf8(prefix + "/" + name);
        collection.calendar.title = metadata(path + "/displayname").value_or(makeValidUtf8(name));
        // Writability is checked on the collection folder itself, where the item files are
        // created.
        collection.calendar.writable = ::access(path.c_str(), W_OK) == 0;
        collection.calendar.color = parseColor(metadata(path + "/color"));
        collections.push_back(std::move(collection));
    }
    addExternal(kind, collections);
    if (!withItems)
        return collections;

    std::set<std::string> present;
    for (auto& collection : collections) {
        // Parsed files come from the cache, which parses again only the files that changed.
        collection.files = &cache.files(collection.path);
        present.insert(collection.path);
    }
    // Given every path listed in this scan, so that entries for collections that are gone can be
    // dropped.
    cache.keepOnly(folder, present);
    return collections;
}

void VdirCalendarStore::addExternal(EntityKind kind, std::vector<Collection>& collections)
{
    // The same folder named twice (or one of ours) is served once.
    std::set<std::string> seen;
    // realpath resolves symlinks and '..', so two spellings of the same folder compare equal.
    for (const auto& collection : collections) {
        if (char* real = ::realpath(collection.path.c_str(), nullptr)) {
            seen.insert(real);
            std::free(real);
        }
    }
    for (const auto& folder : external) {
        if (folder.kind != kind || !isDirectory(folder.path))
            continue;
        char* real = ::realpath(folder.path.c_str(), nullptr);
        if (!real)
            continue;
        // insert reports false for a folder already served, whether it is one of ours or an
        // earlier external entry.
        bool fresh = seen.insert(real).second;
        std::free(real);
        if (!fresh)
            continue;
        Collection collection;
        collection.path = folder.path;
        collection.calendar.identifier = makeValidUtf8("external:" + folder.path);
        // The folder name is taken after trailing slashes are cut, so '/x/cal/' becomes '/x/cal'
        // and then 'cal'.
        auto slash = folder.path.find_last_not_of('/');
        std::string name = folder.path.substr(0, slash + 1);
        name = name.substr(name.rfind('/') + 1);
        collection.calendar.title = folder.title ? makeValidUtf8(*folder.title)
                                                 : metadata(folder.path + "/displayname").value_or(makeValidUtf8(name));
        // A folder configured as read-only stays read-only even where the file system would allow
        // writing.
        collection.calendar.writable = !folder.readOnly && ::access(folder.path.c_str(), W_OK) == 0;
        collection.calendar.color = parseColor(metadata(folder.path + "/color"));
        collections.push_back(std::move(collection));
    }
}

std::vector<Calendar> VdirCalendarStore::calendars(EntityKind kind)
{
    std::vector<Calendar> result;
    // Items are not read, only the collection folders and their metadata.
    for (auto& collection : scan(kind, false))
        result.push_back(std::move(collection.calendar));
    return result;
}

std::optional<Calendar> VdirCalendarStore::defaultCalendar(EntityKind kind)
{
    ensureLayout();
    auto name = metadata(root + (kind == EntityKind::reminders ? "/default-list" : "/default-calendar"));
    // The marker's text must name a direct child, so no other path can be reached through it.
    if (!name || !isPlainName(*name))
        return std::nullopt;
    std::string identifier = std::string(kind == EntityKind::reminders ? remindersFolder : calendarsFolder) + "/" + *name;
    // The match goes through calendars, so the named folder must still exist; external collections
    // never match, because their identifiers start with 'external:'.
    for (auto& calendar : calendars(kind)) {
        if (calendar.identifier == identifier)
            return calendar;
    }
    return std::nullopt;
}

std::vector<Event> VdirCalendarStore::events(Instant from, Instant to)
{
    std::vector<Event> result;
    forEachEvent(from, to, [&](const Event& event) { result.push_back(event); });
    return result;
}

void VdirCalendarStore::forEachEvent(Instant from, Instant to, const std::function<void(const Event&)>& visit)
{
    // The range is widened to whole seconds by flooring its start and ceiling its end, so 1.5 s to
    // 2.5 s becomes 1 to 3.
    Seconds start = std::chrono::floor<std::chrono::seconds>(from).time_since_epoch().count();
    Seconds end = std::chrono::ceil<std::chrono::seconds>(to).time_since_epoch().count();
    for (const auto& collection : scan(EntityKind::events, true)) {
        for (const auto& file : *collection.files) {
            for (const auto& stored : file.parsed.events) {
                // Skips items that start at or after the end or whose lastEnd lies before the
                // start, without expanding them; an item whose lastEnd equals the start is still
                // expanded.
                if (stored.start >= end || stored.lastEnd < start)
                    continue;
                std::string identifier = itemIdentifier(collection.calendar.identifier, file.stem, stored.item);
                // Called once for each occurrence in the range; every resulting Event carries the
                // item's one identifier.
                vdir::expandEvent(stored, start, end, [&](Seconds first, Seconds last) {
                    visit(ical::eventOf(stored, collection.calendar, identifier, first, last));
                });
            }
        }
    }
}

std::vector<Reminder> VdirCalendarStore::loadReminders(ReminderQuery query)
{
    std::vector<Reminder> result;
    for (const auto& collection : scan(EntityKind::reminders, true)) {
        for (const auto& file : *collection.files) {
            for (const auto& todo : file.parsed.todos) {
                if ((query == ReminderQuery::completed && !todo.completed)
                    || (query == ReminderQuery::incomplete && todo.completed))
                    continue;
                result.push_back(
                    ical::reminderOf(todo, collection.calendar, itemIdentifier(collection.calendar.identifier, file.stem, todo.item)));
            }
        }
    }
    return result;
}

void VdirCalendarStore::fetchReminders(ReminderQuery query, RemindersCompletion completion)
{
    std::thread fetch([&] { completion(loadReminders(query)); });
    fetch.join();
}

std::optional<Reminder> VdirCalendarStore::reminder(const std::string& identifier)
{
    // Identifiers are only ever compared with those of listed items: no
    // request text becomes part of a path.
    if (identifier.find('\0') != std::string::npos)
        return std::nullopt;
    for (auto& reminder : loadReminders(ReminderQuery::all)) {
        if (reminder.identifier == identifier)
            return std::move(reminder);
    }
    return std::nullopt;
}

std::optional<VdirCalendarStore::Collection> VdirCalendarStore::collectionFor(
    EntityKind kind, const std::string& identifier)
{
    // The identifier is only compared with those of the scanned collections, external ones
    // included, so no path is ever built from it.
    if (identifier.find('\0') != std::string::npos)
        return std::nullopt;
    for (auto& collection : scan(kind, false)) {
        if (collection.calendar.identifier == identifier)
            return std::move(collection);
    }
    return std::nullopt;
}

Event VdirCalendarStore::saveEvent(const NewEvent& event)
{
    auto collection = collectionFor(EntityKind::events, event.calendarIdentifier);
    if (!collection)
        throw StoreError("a agenda não existe mais");
    std::string uid = ical::newUid();
    std::string text = vdir::eventText(event, uid, now());
    refuseOversized(text);
    // The file is named after the new UID, so item 0 of that file gets the identifier
    // '<collection>/<uid>'.
    vdir::writeFileAtomically(collection->path, uid + ".ics", text);
    auto parsed = readBack(collection->path, uid + ".ics");
    Seconds start = std::chrono::floor<std::chrono::seconds>(event.start).time_since_epoch().count();
    // A missing event, a changed all-day flag or, for a timed event, a start other than the
    // requested whole second removes the file and fails the save.
    if (parsed.events.empty() || parsed.events.front().allDay != event.allDay
        || (!event.allDay && parsed.events.front().start != start)) {
        discard(collection->path, uid + ".ics");
        throw StoreError("o evento gravado não pôde ser lido");
    }
    const auto& stored = parsed.events.front();
    return ical::eventOf(stored, collection->calendar, itemIdentifier(collection->calendar.identifier, uid, 0), stored.start,
        stored.end);
}

Reminder VdirCalendarStore::saveReminder(const NewReminder& reminder)
{
    auto collection = collectionFor(EntityKind::reminders, reminder.calendarIdentifier);
    if (!collection)
        throw StoreError("a lista de lembretes não existe mais");
    std::string uid = ical::newUid();
    std::string text = vdir::reminderText(reminder, uid, now());
    refuseOversized(text);
    vdir::writeFileAtomically(collection->path, uid + ".ics", text);
    auto parsed = readBack(collection->path, uid + ".ics");
    // Checks that a due date is present exactly when one was given and, if so, that its year
    // survived the round trip.
    if (parsed.todos.empty() || parsed.todos.front().due.has_value() != reminder.due.has_value()
        || (reminder.due && parsed.todos.front().due->year != reminder.due->year)) {
        discard(collection->path, uid + ".ics");
        throw StoreError("o lembrete gravado não pôde ser lido");
    }
    return ical::reminderOf(parsed.todos.front(), collection->calendar, itemIdentifier(collection->calendar.identifier, uid, 0));
}

Reminder VdirCalendarStore::completeReminder(const Reminder& reminder)
{
    for (const auto& collection : scan(EntityKind::reminders, true)) {
        for (const auto& file : *collection.files) {
            for (const auto& todo : file.parsed.todos) {
                if (itemIdentifier(collection.calendar.identifier, file.stem, todo.item) != reminder.identifier)
                    continue;
                std::string name = file.name;
                std::string original;
                // Reads the file itself rather than the cached parse, because the rewrite has to
                // start from the current text.
                if (!vdir::readWholeFile(collection.path + "/" + name, original, largestItemFile))
                    throw StoreError("não foi possível ler o lembrete: " + std::string(std::strerror(errno)));
                // Read again: the file may have changed since it was listed.
                std::optional<std::string> text;
                for (const auto& current : vdir::parseIcs(original).todos) {
                    if (current.item == todo.item)
                        text = vdir::completedText(original, current.component, now());
                }
                if (!text)
                    throw StoreError("o lembrete mudou e não pôde ser atualizado");
                refuseOversized(*text);
                vdir::writeFileAtomically(collection.path, name, *text);
                // The returned reminder is parsed from the text just written rather than read back
                // from disk.
                auto parsed = vdir::parseIcs(*text);
                for (const auto& saved : parsed.todos) {
                    if (saved.item == todo.item)
                        return ical::reminderOf(saved, collection.calendar, reminder.identifier);
                }
                throw StoreError("o lembrete gravado não pôde ser lido");
            }
        }
    }
    throw StoreError("o lembrete não existe mais");
}

}
