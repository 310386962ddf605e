/*
 * Turns the names in a readable correlator block into the numbers of the raw records.
 * ContainerDerivation works in two steps: its constructor numbers a container's names by position,
 * then Derive builds the record and looks references up in those lists, so a part may refer to one
 * written further down. DeriveCorrelatorConfig runs both steps for each container.
 * CorrelatorRouteHandles needs only the constructor and asks it for handles, so routes and blocks
 * take their numbers from the same lists. An unknown or repeated name throws ConfigError.
 */
#include "CorrelatorSource.h"

#include "BlockLayouts.h"
#include "CorrelatorConfig.h"
#include "EventCatalog.h"

namespace {
// The container id takes the handle's bits from HANDLE_CONTAINER_SHIFT upwards, so the limit is
// all ones in the 64 - HANDLE_CONTAINER_SHIFT bits left; a larger id would lose its top bits in
// the shift.
constexpr uint64_t LARGEST_CONTAINER_ID = (uint64_t(1) << (64 - HANDLE_CONTAINER_SHIFT)) - 1;
// Positions count from 0, so 8 bits name 0 to 255 and the count itself may reach 256; the same
// holds for 4096 columns.
constexpr uint64_t MOST_INDEXES = 256;  // the handle's 8 bits
constexpr uint64_t MOST_COLUMNS = 4096; // the handle's 12 bits

// Names of a list, in order, each once.
class NameList {
public:
    NameList(const Json &names, const char *kind, const std::string &what) : m_Kind(kind)
    {
        for (const Json &name : names) {
            Add(ReadText(name, what), what);
        }
    }
    // Starts empty, for names that are object keys or members of larger entries; the caller then
    // passes them to Add one by one.
    NameList(const char *kind) : m_Kind(kind) {}

    // The new name's number is the size of the map before the insertion, so the first name gets 0
    // and the second 1. Names are never removed, which keeps the numbers equal to positions in the
    // input.
    void Add(const std::string &name, const std::string &what)
    {
        if (!m_Index.emplace(name, uint16_t(m_Index.size())).second) {
            throw ConfigError(what + ": the " + m_Kind + " name " + name + " is given twice");
        }
    }
    // An unknown name throws instead of giving a default number, so a misspelt reference cannot
    // end up pointing at entry 0.
    uint16_t Find(const Json &name, const std::string &what) const
    {
        std::string text = ReadText(name, what);
        auto found = m_Index.find(text);
        if (found == m_Index.end()) {
            throw ConfigError(what + ": no " + m_Kind + " named " + text);
        }
        return found->second;
    }
    size_t Size() const { return m_Index.size(); }

private:
    // Only the pointer is kept, so the text must outlive the list; the callers here pass string
    // literals.
    const char *m_Kind;
    std::map<std::string, uint16_t> m_Index;
};

// An absent list counts as an empty one, while a present value of another type, null included, is
// an error. The result is a reference into object or to the static empty list, so it stays valid
// only as long as object does.
const Json &ListMember(const Json &object, const char *key, const std::string &what)
{
    static const Json EMPTY = Json::array();
    // The key is tested first because operator[] on a const object requires the key to exist.
    if (!object.contains(key)) {
        return EMPTY;
    }
    if (!object[key].is_array()) {
        throw ConfigError(what + ": " + key + " must be a list");
    }
    return object[key];
}

// The counterpart of ListMember for named entries. The ordered JSON type keeps keys as written, so
// each walk over the same object meets the entries in the same order; the numbers of rollups and
// timers depend on that.
const Json &ObjectMember(const Json &object, const char *key, const std::string &what)
{
    static const Json EMPTY = Json::object();
    if (!object.contains(key)) {
        return EMPTY;
    }
    if (!object[key].is_object()) {
        throw ConfigError(what + ": " + key + " must be an object of named entries");
    }
    return object[key];
}

// A name or a list of names, as the list of their numbers.
std::vector<uint16_t> NamesOf(const Json &value, const NameList &names, const std::string &what)
{
    std::vector<uint16_t> numbers;
    // An empty list gives no numbers, so a transition with such a "from" or "on" sets no cell.
    if (value.is_array()) {
        for (const Json &name : value) {
            numbers.push_back(names.Find(name, what));
        }
    } else {
        numbers.push_back(names.Find(value, what));
    }
    return numbers;
}

// Brings each entry to a plain number no larger than limit, so "0x10" in the input becomes 16 in
// the raw record.
Json Numbers(const Json &list, uint64_t limit, const std::string &what)
{
    Json numbers = Json::array();
    for (const Json &value : list) {
        numbers.push_back(ReadNumber(value, limit, what));
    }
    return numbers;
}

// The names every part of a container is referred to by.
struct ContainerNames {
    NameList States{"state"};
    NameList Columns{"column"};
    NameList Indexes{"index"};
    NameList Rollups{"rollup"};
    NameList Timers{"timer"};
    // Runs parallel to Timers: the entry at a timer's position holds its id, which may differ from
    // that position.
    std::vector<uint16_t> TimerIds;
};

// Holds one container while it is derived. Once constructed, all names and the id are known, so
// HandleOf works without a call to Derive. Derive is meant to run once per object, since Matrix
// appends to m_ActionLists and a second run would add every list again.
class ContainerDerivation {
public:
    ContainerDerivation(const Json &source, const EventCatalog *events, const std::string &what)
        : m_Source(source), m_Events(events), m_What(what)
    {
        AllowOnly(source,
                  {"name", "id", "replaceData", "instanceTables", "wildCardTables", "states", "columns",
                   "indexes", "transitions", "rollups", "timers"},
                  what);
        m_Names.States = NameList(Member(source, "states", what), "state", what);
        m_Names.Columns = NameList(Member(source, "columns", what), "column", what);
        // Without a state or a column the transition matrix would have no cells.
        if (m_Names.States.Size() == 0 || m_Names.Columns.Size() == 0) {
            throw ConfigError(what + ": a container needs states and columns");
        }
        if (m_Names.Columns.Size() > MOST_COLUMNS) {
            throw ConfigError(what + ": more columns than a handle can name");
        }
        // All index names are registered before any index is read in full, so that a "lookup" may
        // name an index that follows it.
        for (const Json &index : ListMember(source, "indexes", what)) {
            m_Names.Indexes.Add(ReadText(Member(index, "name", what + " index"), what), what);
        }
        if (m_Names.Indexes.Size() > MOST_INDEXES) {
            throw ConfigError(what + ": more indexes than a handle can name");
        }
        for (const auto &rollup : ObjectMember(source, "rollups", what).items()) {
            m_Names.Rollups.Add(rollup.key(), what);
        }
        for (const auto &timer : ObjectMember(source, "timers", what).items()) {
            m_Names.Timers.Add(timer.key(), what);
            // The default id is the number of timers registered so far, read before this one is
            // pushed: the second timer without an "id" gets 1. Given ids do not shift this count.
            m_Names.TimerIds.push_back(uint16_t(ReadMember(
                timer.value(), "id", 0xFFFF, m_Names.TimerIds.size(), what + " timer " + timer.key())));
        }
        m_Id = ReadNumber(Member(source, "id", what), LARGEST_CONTAINER_ID, what + " id");
    }

    Json Derive()
    {
        Json raw = Json::object();
        raw["containerId"] = m_Id;
        raw["flags"] = m_Source.value("replaceData", false) ? CONTAINER_FLAG_REPLACE_DATA : 0;
        raw["instanceTableCount"] = ReadMember(m_Source, "instanceTables", 0xFFFF, 0, m_What);
        raw["wildCardTableCount"] = ReadMember(m_Source, "wildCardTables", 0xFFFF, 0, m_What);
        raw["indexSpecifications"] = Indexes();
        raw["stateCount"] = m_Names.States.Size();
        raw["columnCount"] = m_Names.Columns.Size();
        // Matrix fills m_ActionLists as it reads the transitions, so it has to run before the next
        // line copies the lists; in the other order the record would have none.
        raw["transitionMatrix"] = Matrix();
        raw["actionLists"] = m_ActionLists;
        raw["rollups"] = Rollups();
        raw["timers"] = Timers();
        return raw;
    }

    // The route value of an index and a column of this container, by name.
    uint64_t HandleOf(const Json &index, const Json &column) const
    {
        return MakeCorrelatorHandle(m_Id, m_Names.Indexes.Find(index, m_What),
                                    m_Names.Columns.Find(column, m_What));
    }

private:
    Json Indexes() const
    {
        Json indexes = Json::array();
        for (const Json &index : ListMember(m_Source, "indexes", m_What)) {
            std::string what = m_What + " index " + index.value("name", "?");
            AllowOnly(index,
                      {"name", "fields", "instanceTable", "wildCardTable", "enlist", "lookup", "accumulators",
                       "dataSlots", "captureSlot", "dataFields"},
                      what);
            Json raw = Json::object();
            raw["indexFields"] = Numbers(ListMember(index, "fields", what), 0xFFFF, what);
            // An absent table becomes QV_NIL and not 0, because 0 is a valid table number.
            raw["instanceLookupIndex"] = ReadMember(index, "instanceTable", 0xFFFE, QV_NIL, what);
            raw["wildCardIndex"] = ReadMember(index, "wildCardTable", 0xFFFE, QV_NIL, what);
            Json enlist = Json::array();
            for (const Json &lookup : ListMember(index, "enlist", what)) {
                AllowOnly(lookup, {"table", "dimensions"}, what + " enlist");
                enlist.push_back(
                    {{"table", ReadNumber(Member(lookup, "table", what), 0xFFFE, what)},
                     {"dimensions", Numbers(ListMember(lookup, "dimensions", what), 0xFFFF, what)}});
            }
            raw["wildCardLookups"] = enlist;
            // The raw record has a "lookup" member only when the input gives one; there is no
            // default to stand for its absence.
            if (index.contains("lookup")) {
                const Json &lookup = index["lookup"];
                AllowOnly(lookup, {"next", "dimensions"}, what + " lookup");
                raw["lookup"] = {
                    {"next", m_Names.Indexes.Find(Member(lookup, "next", what), what)},
                    {"dimensions", Numbers(ListMember(lookup, "dimensions", what), 0xFFFF, what)}};
            }
            raw["accumulatorCount"] = ReadMember(index, "accumulators", 0xFFFF, 0, what);
            raw["dataCount"] = ReadMember(index, "dataSlots", 0xFFFF, 0, what);
            raw["dataIndex"] = ReadMember(index, "captureSlot", 0xFFFE, QV_NIL, what);
            raw["dataFields"] = Numbers(ListMember(index, "dataFields", what), 0xFFFF, what);
            indexes.push_back(raw);
        }
        return indexes;
    }

    Json Action(const Json &action, const std::string &what) const
    {
        // Ties each readable key to its code. A new kind needs a row here and its key in the
        // AllowOnly list below, and a case in the switch unless its value is a plain signed
        // number.
        static const struct {
            const char *Key;
            ActionCode Code;
        } NAMED[] = {{"add", ACTION_ADD},
                     {"setState", ACTION_SET_STATE},
                     {"rollup", ACTION_ROLLUP},
                     {"capture", ACTION_CAPTURE},
                     {"startTimer", ACTION_START_TIMER},
                     {"cancelTimer", ACTION_CANCEL_TIMER},
                     {"set", ACTION_SET},
                     {"load", ACTION_LOAD_FIELD},
                     {"subtract", ACTION_SUBTRACT}};
        AllowOnly(action,
                  {"add", "setState", "rollup", "capture", "startTimer", "cancelTimer", "set", "load",
                   "subtract", "code", "value", "accumulator", "minimum", "maximum"},
                  what);
        Json raw = Json::object();
        // Without these members an action uses accumulator 0 and the full range from 0 to
        // UINT64_MAX.
        raw["accumulator"] = ReadMember(action, "accumulator", 0xFFFF, 0, what);
        raw["minimum"] = ReadMember(action, "minimum", UINT64_MAX, 0, what);
        raw["maximum"] = ReadMember(action, "maximum", UINT64_MAX, UINT64_MAX, what);
        int found = 0;
        for (const auto &named : NAMED) {
            if (!action.contains(named.Key)) {
                continue;
            }
            found++;
            const Json &value = action[named.Key];
            raw["code"] = named.Code;
            switch (named.Code) {
            case ACTION_SET_STATE:
                raw["value"] = m_Names.States.Find(value, what);
                break;
            case ACTION_ROLLUP:
                raw["value"] = m_Names.Rollups.Find(value, what);
                break;
            // Starting refers to a timer by its position in the timer list, while cancelling below
            // uses the timer's id. For a first timer with "id": 1, startTimer stores 0 and
            // cancelTimer stores 1.
            case ACTION_START_TIMER:
                raw["value"] = m_Names.Timers.Find(value, what);
                break;
            case ACTION_CANCEL_TIMER:
                raw["value"] = m_Names.TimerIds[m_Names.Timers.Find(value, what)];
                break;
            case ACTION_CAPTURE:
            case ACTION_LOAD_FIELD:
                raw["value"] = ReadNumber(value, 0xFFFF, what);
                break;
            // The remaining kinds, add, subtract and set, carry an amount that may be negative,
            // hence the signed reading.
            default:
                raw["value"] = ReadSigned(value, what);
                break;
            }
        }
        // The numeric form bypasses the names: the value is stored as given, with 0 when absent,
        // and is not checked against states, rollups or timers.
        if (action.contains("code")) {
            found++;
            raw["code"] = ReadNumber(action["code"], 0xFFFF, what);
            raw["value"] = ReadSigned(action.value("value", Json(0)), what);
        }
        // Counting catches both ends: {"add": 1, "rollup": "Detection"} counts 2, and an action
        // with only "minimum" counts 0. Past this check "code" and "value" are both set.
        if (found != 1) {
            throw ConfigError(what + ": an action names exactly one of its kinds");
        }
        return raw;
    }

    // Builds the cells row by row, one row per state and one cell per column. Each cell first gets
    // its default, then the transitions overwrite the cells they name.
    Json Matrix()
    {
        size_t states = m_Names.States.Size();
        size_t columns = m_Names.Columns.Size();
        if (states * columns > 65536) {
            throw ConfigError(m_What + ": more than 65536 transition cells");
        }
        Json matrix = Json::array();
        for (size_t s = 0; s < states; s++) {
            for (size_t c = 0; c < columns; c++) {
                matrix.push_back({{"nextState", s}, {"actionList", QV_NIL}});
            }
        }
        // A default cell looks just like a transition that stays in its state without actions, so
        // the cells already given must be tracked apart from the matrix.
        std::vector<bool> named(states * columns, false);
        for (const Json &transition : ListMember(m_Source, "transitions", m_What)) {
            std::string what = m_What + " transition";
            AllowOnly(transition, {"from", "on", "to", "actions"}, what);
            // QV_NIL means no list at all. "actions": [] still adds a list, an empty one, and the
            // cell gets its number; the two cases must stay distinct.
            Json list = Json(QV_NIL);
            if (transition.contains("actions")) {
                Json actions = Json::array();
                for (const Json &action : ListMember(transition, "actions", what)) {
                    actions.push_back(Action(action, what));
                }
                // The size before the push is the position the new list will take. The list is
                // stored once per transition, and all cells of its "from" and "on" combinations
                // share that number.
                list = m_ActionLists.size();
                m_ActionLists.push_back({{"actions", actions}});
            }
            for (uint16_t from : NamesOf(Member(transition, "from", what), m_Names.States, what)) {
                for (uint16_t on : NamesOf(Member(transition, "on", what), m_Names.Columns, what)) {
                    // With 4 columns, state 1 and column 2 give cell 1 * 4 + 2 = 6. The initial
                    // fill above uses the same order.
                    size_t cell = size_t(from) * columns + on;
                    if (named[cell]) {
                        throw ConfigError(what + ": the cell of state " + std::to_string(from) +
                                          " and column " + std::to_string(on) + " is given twice");
                    }
                    named[cell] = true;
                    // Without "to" each cell keeps its own row's state, so one transition from
                    // several states leaves each of them where it is.
                    uint16_t to =
                        transition.contains("to") ? m_Names.States.Find(transition["to"], what) : from;
                    matrix[cell] = {{"nextState", to}, {"actionList", list}};
                }
            }
        }
        return matrix;
    }

    // Emits the rollups in the order in which the constructor numbered them, because a rollup
    // action stores only that position.
    Json Rollups() const
    {
        Json rollups = Json::array();
        for (const auto &item : ObjectMember(m_Source, "rollups", m_What).items()) {
            std::string what = m_What + " rollup " + item.key();
            const Json &rollup = item.value();
            AllowOnly(rollup, {"event", "dimensions", "fields", "accumulators", "parameters", "stateField"},
                      what);
            Json raw = Json::object();
            const Json &event = Member(rollup, "event", what);
            // Without a catalog an event can only be given as a number, and nothing checks that it
            // is defined.
            raw["eventId"] =
                m_Events != nullptr ? m_Events->EventId(event, what) : ReadNumber(event, UINT32_MAX, what);
            Json dimensions = Json::array();
            for (const Json &dimension : ListMember(rollup, "dimensions", what)) {
                AllowOnly(dimension, {"field", "from", "dimension"}, what);
                const Json &from = Member(dimension, "from", what);
                // Source 0 stands for the key, so numbered sources move up by one: "from": 0
                // becomes 1. The limit 0xFFFE keeps the largest result at 0xFFFF.
                uint64_t source = from == "key" ? 0 : ReadNumber(from, 0xFFFE, what) + 1;
                dimensions.push_back({{"field", ReadNumber(Member(dimension, "field", what), 0xFFFF, what)},
                                      {"source", source},
                                      {"dimension", ReadMember(dimension, "dimension", 0xFFFF, 0, what)}});
            }
            raw["dimensionRollups"] = dimensions;
            Json fields = Json::array();
            for (const Json &field : ListMember(rollup, "fields", what)) {
                AllowOnly(field, {"target", "source"}, what);
                fields.push_back({{"target", ReadNumber(Member(field, "target", what), 0xFFFF, what)},
                                  {"source", ReadNumber(Member(field, "source", what), 0xFFFF, what)}});
            }
            raw["fieldRollups"] = fields;
            Json accumulators = Json::array();
            for (const Json &accumulator : ListMember(rollup, "accumulators", what)) {
                AllowOnly(accumulator, {"field", "accumulator"}, what);
                accumulators.push_back(
                    {{"field", ReadNumber(Member(accumulator, "field", what), 0xFFFF, what)},
                     {"accumulator", ReadMember(accumulator, "accumulator", 0xFFFF, 0, what)}});
            }
            raw["correlatorRollups"] = accumulators;
            Json parameters = Json::array();
            for (const Json &parameter : ListMember(rollup, "parameters", what)) {
                AllowOnly(parameter, {"field", "values"}, what);
                Json values = Json::array();
                for (const Json &value : ListMember(parameter, "values", what)) {
                    // The value goes through as written, wrapped in a "data" member; its form is
                    // not checked here.
                    values.push_back({{"data", value}});
                }
                parameters.push_back({{"field", ReadNumber(Member(parameter, "field", what), 0xFFFF, what)},
                                      {"values", values}});
            }
            raw["parameterRollups"] = parameters;
            raw["stateField"] = ReadMember(rollup, "stateField", 0xFFFF, QV_NIL, what);
            rollups.push_back(raw);
        }
        return rollups;
    }

    Json Timers() const
    {
        Json timers = Json::array();
        // Advances in step with the loop to pick each timer's id from TimerIds, which the
        // constructor filled in the same order.
        size_t position = 0;
        for (const auto &item : ObjectMember(m_Source, "timers", m_What).items()) {
            std::string what = m_What + " timer " + item.key();
            const Json &timer = item.value();
            AllowOnly(timer, {"milliseconds", "id", "index", "column"}, what);
            uint64_t handle =
                MakeCorrelatorHandle(m_Id, m_Names.Indexes.Find(Member(timer, "index", what), what),
                                     m_Names.Columns.Find(Member(timer, "column", what), what));
            timers.push_back(
                {{"handle", handle},
                 {"milliseconds", ReadNumber(Member(timer, "milliseconds", what), UINT32_MAX, what)},
                 {"timerId", m_Names.TimerIds[position++]}});
        }
        return timers;
    }

    // A reference, not a copy: the container's JSON must outlive this object.
    const Json &m_Source;
    // May be null; only Rollups uses it, and it then takes numeric event ids.
    const EventCatalog *m_Events;
    std::string m_What;
    ContainerNames m_Names;
    uint64_t m_Id = 0;
    Json m_ActionLists = Json::array();
};

// The "containers" key alone marks the readable form. The type is tested first, so a block that is
// no object counts as not readable.
bool IsReadable(const Json &block)
{
    return block.is_object() && block.contains("containers");
}
} // namespace

Json DeriveCorrelatorConfig(const Json &source, const EventCatalog *events, const std::string &what)
{
    if (!IsReadable(source)) {
        return source;
    }
    // A readable block may hold nothing besides its containers, so mixing it with raw
    // "specifications" is refused.
    AllowOnly(source, {"containers"}, what);
    Json specifications = Json::array();
    // Used only to refuse a second container of the same name, since routes begin with that name.
    NameList names("container");
    for (const Json &container : ListMember(source, "containers", what)) {
        std::string where = what + " container " + container.value("name", "?");
        names.Add(ReadText(Member(container, "name", where), where), where);
        specifications.push_back(ContainerDerivation(container, events, where).Derive());
    }
    return Json{{"specifications", specifications}};
}

// Lists every index and column pair of each matching container. Constructing ContainerDerivation
// also applies its name and limit checks, but Derive is not called, so no event catalog is needed
// and transitions and rollup contents are not read.
std::map<std::string, uint64_t> CorrelatorRouteHandles(const Json &source, const std::string &layoutRecord)
{
    std::map<std::string, uint64_t> handles;
    // Both branches yield a temporary, which the reference keeps alive until the function returns.
    const Json &layouts = source.contains("blockLayouts") ? source["blockLayouts"] : Json::object();
    for (const char *list : {"singletons", "receivers"}) {
        if (!source.contains(list)) {
            continue;
        }
        for (const Json &record : source[list]) {
            std::string className = record.value("class", "");
            // The order of the tests matters: each operator[] on const JSON comes after the check
            // that its key exists. Components of other layouts and blocks in raw form are passed
            // over, so they offer no route names.
            if (!layouts.contains(className) || layouts[className] != layoutRecord ||
                !record.contains("block") || !IsReadable(record["block"])) {
                continue;
            }
            for (const Json &container : record["block"]["containers"]) {
                std::string what = std::string(list) + " container " + container.value("name", "?");
                ContainerDerivation names(container, nullptr, what);
                std::string prefix = ReadText(Member(container, "name", what), what) + ".";
                for (const Json &index : ListMember(container, "indexes", what)) {
                    std::string indexName = ReadText(Member(index, "name", what), what);
                    for (const Json &column : Member(container, "columns", what)) {
                        std::string columnName = ReadText(column, what);
                        // A key reads like "WriteAfterStart.ByProcess.Expired". A timer on the
                        // same index and column gets the same value, as both go through
                        // MakeCorrelatorHandle with the same numbers.
                        handles[prefix + indexName + "." + columnName] =
                            names.HandleOf(Json(indexName), column);
                    }
                }
            }
        }
    }
    return handles;
}
