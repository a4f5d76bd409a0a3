// The connection dialog's model over the live tables: how fields read as numbers and rows
// as ports, the refusals and their order, the rows it writes, and the listeners and slots
// it lets go when ports or numbers change. Descriptors here are made-up numbers handed to a
// recording closer: nothing real is closed.
#include "common/gate_desc.h"
#include "platform/codepage.h"
#include "server/core/settings.h"
#include "server/fixedport/connection_model.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vexa {
namespace {

// A function-local static keeps one record for the whole process. SetUp clears it, so each test
// sees only its own closes.
std::vector<int>& Closed() {
    static std::vector<int> closed;
    return closed;
}

// Installed as the tables' socket closer in SetUp. Every descriptor the model lets go lands here
// instead of being closed, which is why made-up numbers such as 900010 can be used.
void RecordClose(int fd) {
    Closed().push_back(fd);
}

// Returns a sorted copy, so tests compare the set of closed descriptors without depending on the
// order of the closes.
std::vector<int> SortedClosed() {
    std::vector<int> closed = Closed();
    std::sort(closed.begin(), closed.end());
    return closed;
}

class ConnectionModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        Closed().clear();
        SetTablesSocketCloser(&RecordClose);
        // TabChanged starts false, so each test sees only the changes it caused itself.
        TabChanged.store(false);
    }
    void TearDown() override {
        SetTablesSocketCloser(nullptr);
        ResetTables();
        TabChanged.store(false);
    }

    // Appends a row as the table holds it after loading, shown on its own grid line.
    static int AddRow(std::int64_t idd, std::int32_t ver, std::uint16_t portNum1 = 0,
                      std::uint16_t portNum2 = 0) {
        // Rows are numbered from 1 to Count, so the new row is Count()+1. Row is set to the same
        // index because a loaded row is shown on the grid line of its own number. Use and the
        // other fields stay as ResetTables left them.
        const int row = Count() + 1;
        SetCount(row);
        SetRowIDD(row, idd);
        RegTable[row].Ver = ver;
        RegTable[row].PortNum1 = portNum1;
        RegTable[row].PortNum2 = portNum2;
        RegTable[row].Row = static_cast<std::uint16_t>(row);
        return row;
    }

    // A gateway slot serving number idd on descriptor fd, with listener (0 = none).
    static void AddSlot(int slot, std::int64_t idd, int fd, int listener, std::int32_t ver) {
        // SetInSocket and NoteInIDD register the descriptor and the number. That is why a later
        // InSlotOfSocket(900010) can be checked to return -1 once the slot is freed.
        SocketsIn[slot].Use = true;
        SocketsIn[slot].IDD = idd;
        SocketsIn[slot].Ver = ver;
        SocketsIn[slot].ListenSocket = listener;
        SetInSocket(slot, fd);
        NoteInIDD(slot, idd);
    }

    static TConnectionForm NewForm(TConnectionType type, std::string serverPort,
                                   std::string channel1, std::string channel2 = "0") {
        TConnectionForm form;
        // OpenNewConnection runs first, so the fields set next overwrite what it filled, such as
        // the proposed Channel1. Channel 2 defaults to "0", which the checks treat as no channel.
        OpenNewConnection(form);
        form.Type = type;
        form.ServerPort = std::move(serverPort);
        form.Channel1 = std::move(channel1);
        form.Channel2 = std::move(channel2);
        return form;
    }

    static std::vector<std::array<std::uint8_t, GateDescSize>> RowImages() {
        std::vector<std::array<std::uint8_t, GateDescSize>> images;
        // Rows 0 through Count+1 are captured, so a write to row 0 or to the first row past the
        // end also makes the comparison fail.
        for (int r = 0; r <= Count() + 1; ++r) {
            images.push_back(GateDescToBytes(RegTable[r]));
        }
        return images;
    }
};

TEST(FieldInteger, ReadsDigitsOnlyAndNeverOverflows) {
    struct TCase {
        const char* Text;
        std::optional<std::int64_t> Expected;
    };
    // Only ASCII digits are read; leading zeros are accepted, and signs, spaces, letters and other
    // scripts give no value. A number past INT_MAX gives FieldOverflow instead of no value. That
    // is how "20a00" is refused as having no server port, while "99999999999999999999" is refused
    // as out of range.
    const TCase cases[] = {
        {"", {}},
        {"0", 0},
        {"20000", 20000},
        {"020000", 20000},
        {"2147483647", INT_MAX},
        {"2147483648", FieldOverflow},
        {"99999999999999999999999999999", FieldOverflow},
        {"-5", {}},
        {"+5", {}},
        {" 5", {}},
        {"5a", {}},
        {"\xd9\xa3", {}}, // a digit of another script
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(FieldInteger(c.Text), c.Expected);
    }
}

TEST(ServerPortOfRow, ReadsThePortOfFixedPortRowsOnly) {
    struct TCase {
        std::int32_t Ver;
        std::int64_t IDD;
        std::optional<int> Expected;
    };
    // The port is read only for Ver 91..99 and 81..89, including negative Ver such as -92 and -89.
    // The IDD's low hex digits are read as decimal digits: 0x90065535 gives 65535. IDDs with a
    // non-decimal digit (0x9002A000), beyond 32 bits (0x190020000), unrelated to the Ver, or
    // negative give nothing, and so do Ver 90, 80, 100, 11 and INT32_MIN.
    const TCase cases[] = {
        {91, 0x90020000, 20000}, {99, 0x90065535, 65535},     {-92, 0x90001025, 1025},
        {81, 0x80000005, 5},     {-89, 0x80000255, 255},      {90, 0x90020000, {}},
        {80, 0x80000005, {}},    {100, 0x90020000, {}},       {11, 0x90020000, {}},
        {91, 0x9002A000, {}},    {91, 0x12345678, {}},        {91, -1, {}},
        {91, 0x190020000, {}},   {INT32_MIN, 0x90020000, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "Ver " << c.Ver << " IDD " << std::hex << c.IDD);
        TGateDesc row{};
        row.Ver = c.Ver;
        row.IDD = c.IDD;
        EXPECT_EQ(ServerPortOfRow(row), c.Expected);
    }
}

TEST(ConnectionNumber, PutsThePortDigitsAboveTheTypesBase) {
    struct TCase {
        TConnectionType Type;
        const char* Port;
        std::optional<std::int64_t> Expected;
    };
    // The port's decimal text becomes hex digits under the type's base. Ethernet "20000" gives
    // 0x90020000, COM "5" gives 0x80000005, and a leading zero is ignored. 65536, empty or
    // non-digit text, and the None type give no number.
    const TCase cases[] = {
        {TConnectionType::Ethernet, "20000", 0x90020000},
        {TConnectionType::Com, "5", 0x80000005},
        {TConnectionType::Ethernet, "020000", 0x90020000},
        {TConnectionType::Ethernet, "65535", 0x90065535},
        {TConnectionType::Ethernet, "65536", {}},
        {TConnectionType::Ethernet, "", {}},
        {TConnectionType::Ethernet, "2x", {}},
        {TConnectionType::None, "20000", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Port);
        EXPECT_EQ(ConnectionNumber(c.Type, c.Port), c.Expected);
    }
}

// Rows that hold ports: an Ethernet row with both channels, a registered gateway with
// channel #1, a COM row and an Ethernet row whose Ver is stored negative.
class ConnectionChecks : public ConnectionModel {
  protected:
    void SetUp() override {
        ConnectionModel::SetUp();
        // Ports held here: row 1 has server 20000 with channels 30000 and 30001, and gateway row 2
        // has channel 31000. COM row 3 holds port 5, and row 4 has server 22000 with its Ver
        // stored negative.
        AddRow(0x90020000, 91, 30000, 30001);
        AddRow(0x12345678, 11, 31000);
        AddRow(0x80000005, 81);
        AddRow(0x90022000, -92);
    }
};

TEST_F(ConnectionChecks, RefuseInTheirOrderAndWriteNothing) {
    constexpr auto Eth = TConnectionType::Ethernet;
    constexpr auto Com = TConnectionType::Com;
    constexpr auto Server = TConnectionField::ServerPort;
    constexpr auto Ch1 = TConnectionField::Channel1;
    constexpr auto Ch2 = TConnectionField::Channel2;
    constexpr auto NoField = TConnectionField::None;
    // These are the exact texts check.Text() must return. An empty Text with Field None means the
    // form passed.
    const char* const missing = "Необходимо указать порт сервера";
    const char* const equal = "Серверный и клиентский порты не должны быть одинаковы";
    const char* const range = "Значение должно быть в пределах 1025..65535";
    const char* const comRange = "Значение должно быть в пределах 1..255";
    const char* const inUse = "Выбранный порт уже используется";

    struct TCase {
        const char* Name;
        int GridRow; // 0: a new connection of Type; else the row opened for editing
        TConnectionType Type;
        const char* ServerPort; // nullptr: as the opening filled it
        const char* Channel1;
        const char* Channel2;
        const char* Text;
        TConnectionField Field;
    };
    // The order of the checks shows in the cases. The server port is checked first: no value, then
    // equal to a channel, then range, then in use. Channel 1 is checked next, then channel 2. Two
    // overflowing values are not equal, so "9999999999" twice is refused for range. Port 0 with
    // channel 2 at 0 is refused as equal.
    const TCase cases[] = {
        {"no server port", 0, Eth, "", "30010", "0", missing, Server},
        {"server port not a number", 0, Eth, "20a00", "30010", "0", missing, Server},
        {"missing port before a bad channel", 0, Eth, "", "80", "0", missing, Server},
        {"server port equals channel #1", 0, Eth, "21000", "21000", "0", equal, Server},
        {"server port equals channel #2", 0, Eth, "21000", "30010", "21000", equal, Server},
        {"server port 0 and channel #2 0", 0, Eth, "0", "30010", "0", equal, Server},
        {"Ethernet port 1024", 0, Eth, "1024", "30010", "0", range, Server},
        {"Ethernet port 65536", 0, Eth, "65536", "30010", "0", range, Server},
        {"port past an int", 0, Eth, "99999999999999999999", "30010", "0", range, Server},
        {"two equal ports past an int", 0, Eth, "9999999999", "9999999999", "0", range, Server},
        {"server port 0, both channels set", 0, Eth, "0", "30010", "30011", range, Server},
        {"server range before channel range", 0, Eth, "1024", "70000", "0", range, Server},
        {"server port of another row", 0, Eth, "20000", "30010", "0", inUse, Server},
        {"server port of a negative-Ver row", 0, Eth, "22000", "30010", "0", inUse, Server},
        {"channel #1 of another row", 0, Eth, "30000", "30010", "0", inUse, Server},
        {"channel #2 of another row", 0, Eth, "30001", "30010", "0", inUse, Server},
        {"server in use before channel range", 0, Eth, "20000", "80", "0", inUse, Server},
        {"COM port 300", 0, Com, "300", "30010", "0", comRange, Server},
        {"COM port 0, both channels set", 0, Com, "0", "30010", "30011", comRange, Server},
        {"COM port of another row", 0, Com, "5", "30010", "0", inUse, Server},
        {"channel #1 1024", 0, Eth, "21000", "1024", "0", range, Ch1},
        {"channel #1 65536", 0, Eth, "21000", "65536", "0", range, Ch1},
        {"channel #1 on a server port", 0, Eth, "21000", "20000", "0", inUse, Ch1},
        {"channel #1 on a channel #1", 0, Eth, "21000", "31000", "0", inUse, Ch1},
        {"channel #1 on a channel #2", 0, Eth, "21000", "30001", "0", inUse, Ch1},
        {"channel #1 before channel #2", 0, Eth, "21000", "20000", "80", inUse, Ch1},
        {"channel #2 80", 0, Eth, "21000", "30010", "80", range, Ch2},
        {"channel #2 on a server port", 0, Eth, "21000", "30010", "20000", inUse, Ch2},
        {"channel #2 on a channel #1", 0, Eth, "21000", "30010", "30000", inUse, Ch2},
        {"channel #2 on a channel #2", 0, Eth, "21000", "30010", "30001", inUse, Ch2},
        {"both channels on one port", 0, Eth, "21000", "30010", "30010", inUse, Ch2},
        {"free ports", 0, Eth, "21000", "30010", "30011", "", NoField},
        {"channels not numbers count as none", 0, Eth, "21000", "", "x", "", NoField},
        {"free COM port", 0, Com, "6", "30010", "0", "", NoField},
        {"edited row keeps its own ports", 1, Eth, nullptr, nullptr, nullptr, "", NoField},
        {"edited row onto another row's port", 1, Eth, "22000", nullptr, nullptr, inUse, Server},
        {"edited row with the port emptied", 1, Eth, "", "30000", "0", equal, Server},
        {"gateway has no server port", 2, Eth, nullptr, "0", "0", "", NoField},
        {"gateway keeps its own channel", 2, Eth, nullptr, "31000", "0", "", NoField},
        {"gateway channel on a server port", 2, Eth, nullptr, "20000", "0", inUse, Ch1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TConnectionForm form;
        // GridRow 0 builds a new form. Otherwise the row is opened for editing and only the given
        // fields are overwritten, so a nullptr keeps what opening filled in.
        if (c.GridRow == 0) {
            form = NewForm(c.Type, c.ServerPort, c.Channel1, c.Channel2);
        } else {
            ASSERT_TRUE(OpenConnectionForEdit(form, c.GridRow));
            if (c.ServerPort) {
                form.ServerPort = c.ServerPort;
            }
            if (c.Channel1) {
                form.Channel1 = c.Channel1;
            }
            if (c.Channel2) {
                form.Channel2 = c.Channel2;
            }
        }
        const TConnectionCheck check = CheckConnectionForm(form);
        EXPECT_EQ(check.Text(), c.Text);
        EXPECT_EQ(check.Field, c.Field);
        // Passing forms are not applied, so every case checks against the same four rows from
        // SetUp.
        if (check.Passed()) {
            continue;
        }
        // A refused "OK" leaves the table as it was, so that cancelling changes nothing.
        const auto before = RowImages();
        const int count = Count();
        const TApplyResult result = ApplyConnectionForm(form);
        // Apply must refuse with the same refusal the check gave, and must leave Count, every row
        // image and TabChanged untouched.
        EXPECT_EQ(result.Outcome, TApplyOutcome::Refused);
        EXPECT_EQ(result.Check.Refusal, check.Refusal);
        EXPECT_EQ(Count(), count);
        EXPECT_EQ(RowImages(), before);
        EXPECT_FALSE(TabChanged.load());
    }
}

// The server's own listeners hold their ports as rows do: a row's listener on one of them
// could never open, or would take the port from the server. Each is refused in every field,
// and channel #1 is not proposed on one.
TEST_F(ConnectionChecks, TheServersOwnPortsAreInUse) {
    TSettings settings;
    settings.PortModem = 24000;
    settings.PortClient = 24001;
    settings.PortThru = 30002; // where channel #1 would be proposed: rows hold 30000, 30001
    settings.TlsPort = 24003;
    settings.MetricsPort = 24004;
    PublishSettings(settings);
    // Default settings are published back from a destructor, so the next test never sees these
    // ports, however this test ends.
    struct TRestore {
        ~TRestore() { PublishSettings(TSettings{}); }
    } restore;
    for (const int port : {24000, 24001, 30002, 24003, 24004}) {
        SCOPED_TRACE(port);
        const std::string text = std::to_string(port);
        // The port is put in each field in turn, and the refusal must name that field.
        const struct {
            TConnectionForm Form;
            TConnectionField Field;
        } forms[] = {
            {NewForm(TConnectionType::Ethernet, text, "30010"), TConnectionField::ServerPort},
            {NewForm(TConnectionType::Ethernet, "21000", text), TConnectionField::Channel1},
            {NewForm(TConnectionType::Ethernet, "21000", "30010", text),
             TConnectionField::Channel2},
        };
        for (const auto& f : forms) {
            const TConnectionCheck check = CheckConnectionForm(f.Form);
            EXPECT_EQ(check.Refusal, TConnectionRefusal::PortInUse);
            EXPECT_EQ(check.Field, f.Field);
        }
    }
    // 30000 and 30001 are held by row 1 and 30002 is PortThru, so the first free port is 30003.
    EXPECT_EQ(ProposedChannelPort(), 30003);
}

TEST_F(ConnectionModel, NewConnectionsGetTheNumberTypeAndLabelOfTheirPort) {
    struct TCase {
        TConnectionType Type;
        const char* ServerPort;
        TDisconnectTimeout Timeout;
        std::int64_t IDD;
        std::int32_t Ver;
        const char* IMEI;
    };
    // Ver encodes the type and timeout: Ethernet gives 91 without the timeout and 92 with it, and
    // COM gives 81 and 82. The IMEI label shows the port as a plain number, so "01025" becomes
    // "Eth: 1025".
    const TCase cases[] = {
        {TConnectionType::Ethernet, "20000", TDisconnectTimeout::NotUsed, 0x90020000, 91,
         "Eth: 20000"},
        {TConnectionType::Ethernet, "20000", TDisconnectTimeout::Used, 0x90020000, 92,
         "Eth: 20000"},
        {TConnectionType::Ethernet, "01025", TDisconnectTimeout::NotUsed, 0x90001025, 91,
         "Eth: 1025"},
        {TConnectionType::Com, "5", TDisconnectTimeout::NotUsed, 0x80000005, 81, "COM: 5"},
        {TConnectionType::Com, "255", TDisconnectTimeout::Used, 0x80000255, 82, "COM: 255"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ServerPort);
        // Each case starts from an empty table, so the new row is always row 1.
        ResetTables();
        TabChanged.store(false);
        // A stale row above Count must not leak into the new one, nor a descriptor number
        // left in it be closed: it belongs to nobody here.
        RegTable[1].OnWork = 7;
        RegTable[1].PortNum2 = 30005;
        RegTable[1].PortSocket = 900050;
        Closed().clear();
        TConnectionForm form;
        OpenNewConnection(form);
        // Even in an empty table a new form proposes 30000 for channel 1, and Apply keeps it as
        // PortNum1.
        EXPECT_EQ(form.Channel1, "30000");
        form.Type = c.Type;
        form.Timeout = c.Timeout;
        form.ServerPort = c.ServerPort;
        form.Description = "Котельная №1";
        form.Note = "ввод 2";

        const TApplyResult result = ApplyConnectionForm(form);
        ASSERT_EQ(result.Outcome, TApplyOutcome::Applied);
        EXPECT_EQ(result.Row, 1);
        EXPECT_EQ(form.Index, 1);
        EXPECT_EQ(Count(), 1);
        const TGateDesc row = RegTable[1];
        EXPECT_EQ(+row.IDD, c.IDD);
        EXPECT_EQ(+row.Ver, c.Ver);
        EXPECT_EQ(row.IMEI.Str(), c.IMEI);
        // Everything is checked to come from the form or from defaults, not from the stale row:
        // OnWork 0, PortNum2 0 and PortSocket 0.
        EXPECT_EQ(+row.PortNum1, 30000);
        EXPECT_EQ(+row.PortNum2, 0);
        EXPECT_EQ(+row.Row, 1);
        EXPECT_EQ(+row.Use, 0);
        EXPECT_EQ(+row.OnWork, 0);
        EXPECT_EQ(+row.PacketType, ResetPacketType);
        // Change is set to 1 on the written row. Description and note are stored as CP1251 bytes.
        EXPECT_EQ(+row.Change, 1);
        EXPECT_EQ(row.Info1.Str(), Utf8ToCp1251("Котельная №1"));
        EXPECT_EQ(row.Info2.Str(), Utf8ToCp1251("ввод 2"));
        EXPECT_EQ(FirstRowOfIDD(c.IDD), 1);
        // The minute table row at the same index takes the new row's number.
        EXPECT_EQ(MinuteTab[1].IDD, c.IDD);
        EXPECT_EQ(+row.PortSocket, 0);
        EXPECT_TRUE(Closed().empty());
        EXPECT_TRUE(TabChanged.load());
    }
}

TEST_F(ConnectionModel, DescriptionAndNoteAreCutToTheirFields) {
    // Each of these 32 capital letters is one byte in CP1251, so the cut can be checked by bytes.
    // Info1 keeps the first 20 bytes and Info2 the first 100 of the 128.
    const std::string letters = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"; // 32 letters
    TConnectionForm form = NewForm(TConnectionType::Ethernet, "20000", "0");
    form.Description = letters;
    form.Note = letters + letters + letters + letters; // 128
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    const std::string bytes = Utf8ToCp1251(letters);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(RegTable[1].Info1.Str(), bytes.substr(0, 20));
    EXPECT_EQ(RegTable[1].Info2.Str(), (bytes + bytes + bytes + bytes).substr(0, 100));
}

TEST_F(ConnectionModel, ANewConnectionNeedsATypeAndRoomInTheTable) {
    TConnectionForm untyped = NewForm(TConnectionType::None, "20000", "30000");
    // A form of type None is refused without adding a row.
    EXPECT_EQ(ApplyConnectionForm(untyped).Outcome, TApplyOutcome::NoType);
    EXPECT_EQ(Count(), 0);

    SetCount(MaxRowCount);
    TConnectionForm form = NewForm(TConnectionType::Ethernet, "20000", "30000");
    const TApplyResult result = ApplyConnectionForm(form);
    // A full table refuses the form. No number is indexed, Index stays -1, and nothing is written
    // to row MaxRowCount+1, whose Ver stays 0.
    EXPECT_EQ(result.Outcome, TApplyOutcome::TableFull);
    EXPECT_EQ(Count(), MaxRowCount);
    EXPECT_EQ(form.Index, -1);
    EXPECT_EQ(FirstRowOfIDD(0x90020000), -1);
    EXPECT_EQ(+RegTable[MaxRowCount + 1].Ver, 0);
    EXPECT_FALSE(TabChanged.load());

    // One row below the limit there is room for exactly one more.
    SetCount(MaxRowCount - 1);
    // The same refused form can be applied once there is room. It lands on row MaxRowCount.
    EXPECT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    EXPECT_EQ(Count(), MaxRowCount);
    EXPECT_EQ(FirstRowOfIDD(0x90020000), MaxRowCount);
}

TEST_F(ConnectionModel, OpeningForEditShowsWhatTheRowHolds) {
    struct TCase {
        std::int32_t Ver;
        std::int64_t IDD;
        const char* Caption;
        TConnectionType Type;
        TDisconnectTimeout Timeout;
        const char* ServerPort;
    };
    // The caption shows the IDD as eight hex digits. A negative Ver is read by its value without
    // the sign: -92 shows as Ethernet with the timeout used.
    const TCase cases[] = {
        {91, 0x90020000, "Редактирование подключения #90020000", TConnectionType::Ethernet,
         TDisconnectTimeout::NotUsed, "20000"},
        {92, 0x90020000, "Редактирование подключения #90020000", TConnectionType::Ethernet,
         TDisconnectTimeout::Used, "20000"},
        {-92, 0x90001025, "Редактирование подключения #90001025", TConnectionType::Ethernet,
         TDisconnectTimeout::Used, "1025"},
        {81, 0x80000005, "Редактирование подключения #80000005", TConnectionType::Com,
         TDisconnectTimeout::NotUsed, "5"},
        {82, 0x80000255, "Редактирование подключения #80000255", TConnectionType::Com,
         TDisconnectTimeout::Used, "255"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Caption);
        ResetTables();
        // A gateway row is added first, so the edited row is row 2 and Index has to follow the
        // chosen line, not stay 1.
        AddRow(0x12345678, 11);
        const int r = AddRow(c.IDD, c.Ver, 31000, 31001);
        RegTable[r].Info1.Assign(Utf8ToCp1251("Щит 3"));
        RegTable[r].Info2.Assign(Utf8ToCp1251("подвал"));
        TConnectionForm form;
        ASSERT_TRUE(OpenConnectionForEdit(form, r));
        EXPECT_EQ(form.Index, r);
        EXPECT_EQ(form.EditedIDD, c.IDD);
        EXPECT_EQ(form.Caption, c.Caption);
        EXPECT_EQ(form.Type, c.Type);
        // For fixed-port rows the type can't be changed, but the timeout and the server port can.
        EXPECT_FALSE(form.TypeEnabled);
        EXPECT_EQ(form.Timeout, c.Timeout);
        EXPECT_TRUE(form.TimeoutEnabled);
        EXPECT_TRUE(form.ServerPortEnabled);
        EXPECT_EQ(form.ServerPort, c.ServerPort);
        EXPECT_EQ(form.Channel1, "31000");
        EXPECT_EQ(form.Channel2, "31001");
        EXPECT_EQ(form.Description, "Щит 3");
        EXPECT_EQ(form.Note, "подвал");
    }

    // A line that no row shows leaves the form as it was.
    TConnectionForm form;
    OpenNewConnection(form);
    const TConnectionForm before = form;
    EXPECT_FALSE(OpenConnectionForEdit(form, 3));
    EXPECT_FALSE(OpenConnectionForEdit(form, 0));
    EXPECT_EQ(form, before);
}

TEST_F(ConnectionModel, ChannelOneIsProposedFromTheFirstFreePort) {
    struct TCase {
        const char* Name;
        std::vector<std::array<std::uint16_t, 2>> Channels; // one row each
        std::int64_t ServerPortIDD;                         // an Ethernet row, 0 = none
        const char* Expected;
    };
    // The proposal scans upward from 30000 and skips every port any row holds: channel 1, channel
    // 2, or an Ethernet row's server port. 0x90030000 holds 30000, so the proposal there is 30001.
    const std::vector<TCase> cases = {
        {"empty table", {}, 0, "30000"},
        {"two rows on 30000 and 30001", {{30000, 0}, {30001, 0}}, 0, "30002"},
        {"one row on both", {{30000, 30001}}, 0, "30002"},
        {"a gap is taken", {{30000, 0}, {0, 30002}}, 0, "30001"},
        {"a server port counts", {}, 0x90030000, "30001"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        for (const auto& ports : c.Channels) {
            AddRow(0x10000000 + Count(), 11, ports[0], ports[1]);
        }
        if (c.ServerPortIDD != 0) {
            AddRow(c.ServerPortIDD, 91);
        }
        TConnectionForm form;
        form.Channel1 = "31234"; // a new connection starts from no channel
        OpenNewConnection(form);
        EXPECT_EQ(form.Channel1, c.Expected);
    }

    // A row with a channel keeps it; one without gets the proposal.
    ResetTables();
    AddRow(0x12345678, 11, 30000);
    AddRow(0x12345679, 11, 0, 30001);
    TConnectionForm form;
    ASSERT_TRUE(OpenConnectionForEdit(form, 1));
    EXPECT_EQ(form.Channel1, "30000");
    ASSERT_TRUE(OpenConnectionForEdit(form, 2));
    // Row 2 has no channel 1, so it is offered 30002. Its own channel 2 (30001) counts as taken,
    // along with row 1's 30000.
    EXPECT_EQ(form.Channel1, "30002");
    EXPECT_EQ(form.Channel2, "30001");

    // With every port from 30000 up taken there is nothing to propose.
    ResetTables();
    // Rows are added in pairs 30000/30001 through 65534/65535, so every port from 30000 to 65535
    // is held.
    for (int port = 30000; port <= 65535; port += 2) {
        AddRow(0x10000000 + port, 11, static_cast<std::uint16_t>(port),
               static_cast<std::uint16_t>(port + 1));
    }
    EXPECT_EQ(ProposedChannelPort(), 0);
    OpenNewConnection(form);
    // A proposal of 0 shows as "0", which the checks treat as no channel.
    EXPECT_EQ(form.Channel1, "0");
}

TEST_F(ConnectionModel, EditingARegisteredGatewayChangesOnlyChannelsDescriptionAndNote) {
    const int r = AddRow(0x12345678, 11);
    TGateDesc& gate = RegTable[r];
    gate.Use = 1;
    gate.Oper.Assign("MTS");
    gate.IMEI.Assign("ICCID: 8970101");
    gate.ID.Assign("D180");
    gate.TrafficAllIn = 5000;
    gate.PacketType = 1;
    gate.Info1.Assign(Utf8ToCp1251("Старое"));
    // The gateway is connected on slot 3 with descriptor 900003. The edit must leave it in place.
    AddSlot(3, 0x12345678, 900003, 0, 11);

    TConnectionForm form;
    ASSERT_TRUE(OpenConnectionForEdit(form, r));
    EXPECT_EQ(form.Caption, "Редактирование подключения #12345678");
    // For a registered gateway, type, timeout and server port are all disabled and blank. Only
    // channels, description and note can be edited.
    EXPECT_EQ(form.Type, TConnectionType::None);
    EXPECT_FALSE(form.TypeEnabled);
    EXPECT_EQ(form.Timeout, TDisconnectTimeout::None);
    EXPECT_FALSE(form.TimeoutEnabled);
    EXPECT_FALSE(form.ServerPortEnabled);
    EXPECT_EQ(form.ServerPort, "");
    EXPECT_EQ(form.Description, "Старое");
    // The row has no channel 1, so opening proposes 30000, and applying stores it.
    EXPECT_EQ(form.Channel1, "30000");
    form.Channel2 = "30005";
    form.Description = "Новое";
    form.Note = "Примечание";

    // The expected image starts as the row itself and changes only the channels, texts and Change
    // flag. Comparing whole byte images shows that Use, Oper, IMEI, ID, TrafficAllIn and
    // PacketType were kept.
    TGateDesc expected = RegTable[r];
    const TApplyResult result = ApplyConnectionForm(form);
    ASSERT_EQ(result.Outcome, TApplyOutcome::Applied);
    EXPECT_EQ(result.Row, r);
    expected.PortNum1 = 30000;
    expected.PortNum2 = 30005;
    expected.Info1.Assign(Utf8ToCp1251("Новое"));
    expected.Info2.Assign(Utf8ToCp1251("Примечание"));
    expected.Change = 1;
    EXPECT_EQ(GateDescToBytes(RegTable[r]), GateDescToBytes(expected));
    EXPECT_TRUE(TabChanged.load());
    // The gateway stays connected.
    EXPECT_TRUE(Closed().empty());
    EXPECT_EQ(SocketsIn[3].IDD, 0x12345678);
    EXPECT_EQ(SocketsIn[3].Sockets, 900003);
}

TEST_F(ConnectionModel, ANewServerPortFreesTheSlotServingTheOldOne) {
    const int r = AddRow(0x90020000, 91);
    RegTable[r].Use = 1;
    RegTable[r].IMEI.Assign("Eth: 20000");
    AddRow(0x90021000, 91);
    AddSlot(4, 0x90020000, 900010, 900011, 91); // device connected on its listener
    AddSlot(5, 0x90021000, 900020, 900020, 91); // the other row, waiting
    SocketsIn[5].Pending = true;

    MinuteTab[r].IDD = 0x90020000;
    MinuteTab[r].Minutes[0] = 0b1011; // the old device's minutes of the day

    TConnectionForm form;
    ASSERT_TRUE(OpenConnectionForEdit(form, r));
    form.Description = "Насосная";
    // Applying with only the description changed keeps the same number, so slot 4, its descriptors
    // and the minute bits all stay.
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    EXPECT_TRUE(Closed().empty()) << "the same port keeps its slot";
    EXPECT_EQ(SocketsIn[4].Sockets, 900010);
    EXPECT_EQ(MinuteTab[r].Minutes[0], 0b1011u) << "the same number keeps its minutes";

    // Changing the port from 20000 to 20001 changes the row's number from 0x90020000 to
    // 0x90020001. The slot serving the old number is released: its socket 900010 and its listener
    // 900011 are both closed. Slot 5 serves another number and is untouched.
    form.ServerPort = "20001";
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    EXPECT_EQ(SortedClosed(), (std::vector<int>{900010, 900011}));
    EXPECT_FALSE(SocketsIn[4].Use);
    EXPECT_EQ(SocketsIn[4].IDD, 0);
    EXPECT_EQ(SocketsIn[4].Sockets, 0);
    EXPECT_EQ(SocketsIn[4].ListenSocket, 0);
    // The released descriptor is gone from the lookup by socket as well.
    EXPECT_EQ(InSlotOfSocket(900010), -1);
    EXPECT_EQ(SocketsIn[5].Sockets, 900020);
    EXPECT_EQ(SocketsIn[5].IDD, 0x90021000);

    const TGateDesc row = RegTable[r];
    EXPECT_EQ(+row.IDD, 0x90020001);
    EXPECT_EQ(+row.Ver, 91);
    EXPECT_EQ(row.IMEI.Str(), "Eth: 20001");
    EXPECT_EQ(row.Info1.Str(), Utf8ToCp1251("Насосная"));
    EXPECT_EQ(FirstRowOfIDD(0x90020001), r);
    EXPECT_EQ(FirstRowOfIDD(0x90020000), -1);
    // The day's minute file files the row under its new number, without the old one's minutes.
    EXPECT_EQ(MinuteTab[r].IDD, 0x90020001);
    EXPECT_EQ(MinuteTab[r].Minutes[0], 0u);
    // The form follows the row's new number, so that it can be applied again.
    EXPECT_EQ(form.EditedIDD, 0x90020001);
    form.Timeout = TDisconnectTimeout::Used;
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    // The number changed, but the row is still found through the updated EditedIDD. Turning the
    // timeout on moves Ver from 91 to 92.
    EXPECT_EQ(+RegTable[r].Ver, 92);
}

TEST_F(ConnectionModel, ChangedChannelPortsCloseTheRowsChannelListeners) {
    const int r = AddRow(0x12345678, 11, 30000, 30001);
    RegTable[r].Use = 1;
    RegTable[r].PortSocket = 900040;
    RegTable[r].PortSocket2 = 900041;
    RegTable[r].PortUse1 = 1;
    RegTable[r].PortUse2 = 1;

    TConnectionForm form;
    ASSERT_TRUE(OpenConnectionForEdit(form, r));
    form.Note = "без изменений портов";
    // A change to the note alone keeps both listeners and their PortUse flags.
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    EXPECT_TRUE(Closed().empty());
    EXPECT_EQ(+RegTable[r].PortSocket, 900040);
    EXPECT_EQ(+RegTable[r].PortUse1, 1);

    form.Channel2 = "30002";
    // Changing only channel 2 still closes both of the row's channel listeners and clears both
    // PortUse flags, while PortNum1 keeps 30000.
    ASSERT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::Applied);
    EXPECT_EQ(SortedClosed(), (std::vector<int>{900040, 900041}));
    const TGateDesc row = RegTable[r];
    EXPECT_EQ(+row.PortSocket, 0);
    EXPECT_EQ(+row.PortSocket2, 0);
    EXPECT_EQ(+row.PortUse1, 0);
    EXPECT_EQ(+row.PortUse2, 0);
    EXPECT_EQ(+row.PortNum1, 30000);
    EXPECT_EQ(+row.PortNum2, 30002);
}

TEST_F(ConnectionModel, TheEditedRowIsFollowedWhenTheTableMoves) {
    AddRow(0x11111111, 11);
    const int r = AddRow(0x90020000, 91);
    TConnectionForm form;
    ASSERT_TRUE(OpenConnectionForEdit(form, r));
    {
        TTablesGuard guard;
        ASSERT_TRUE(RemoveRow(1));
    }
    form.Description = "Сдвинута";
    // The form finds its row again by EditedIDD, writes row 1 and updates Index to 1.
    const TApplyResult moved = ApplyConnectionForm(form);
    ASSERT_EQ(moved.Outcome, TApplyOutcome::Applied);
    EXPECT_EQ(moved.Row, 1);
    EXPECT_EQ(form.Index, 1);
    EXPECT_EQ(RegTable[1].Info1.Str(), Utf8ToCp1251("Сдвинута"));
    EXPECT_EQ(+RegTable[1].Row, 1);

    {
        TTablesGuard guard;
        ASSERT_TRUE(RemoveRow(1));
    }
    TabChanged.store(false);
    // Once the edited row's number is gone, Apply reports RowGone. It writes nothing and leaves
    // TabChanged false.
    EXPECT_EQ(ApplyConnectionForm(form).Outcome, TApplyOutcome::RowGone);
    EXPECT_EQ(Count(), 0);
    EXPECT_FALSE(TabChanged.load());
}

// The chosen lines are deleted whatever their order and spacing; a line whose row changed
// since the grid was drawn is kept, so that the operator never deletes what was not seen.
TEST_F(ConnectionModel, RemoveShownRowsDeletesExactlyTheRowsTheGridShowed) {
    for (std::int64_t idd = 0x11110001; idd <= 0x11110006; ++idd) {
        AddRow(idd, 11);
    }
    // Lines 2 and 5 (not next to each other), 3 showing a number its row no longer has, and
    // a line past the end.
    EXPECT_EQ(RemoveShownRows({{2, 0x11110002}, {5, 0x11110005}, {3, 0x22220003}, {9, 1}}), 2);
    ASSERT_EQ(Count(), 4);
    const std::array<std::int64_t, 4> kept = {0x11110001, 0x11110003, 0x11110004, 0x11110006};
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(std::int64_t{RegTable[r].IDD}, kept[static_cast<std::size_t>(r - 1)])
            << "row " << r;
        // After the removal the remaining rows are renumbered, so each Row equals its new index.
        EXPECT_EQ(+RegTable[r].Row, r) << "row " << r;
    }
    EXPECT_TRUE(TabChanged.load());
    // The same line twice removes one row, not the one that moves onto it.
    EXPECT_EQ(RemoveShownRows({{1, 0x11110001}, {1, 0x11110001}}), 1);
    EXPECT_EQ(std::int64_t{RegTable[1].IDD}, 0x11110003);
}

} // namespace
} // namespace vexa
