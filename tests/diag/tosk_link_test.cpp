// Link and adapter preparation on the loopback adapter: the link check and poll, the time-to-link test, bringing
// the adapter into a known state, the preferred loopback, default link settings and the slot callers.
#include "loopback_fixture.h"

namespace looptest {
namespace diag_tosk_link_test {

// Exercises the link and start-up functions on a test module whose Loop and LinkState fields
// script how the link behaves. Tests open the adapter with Open or Reopen, call one function, and
// compare its answer with elapsed time, console text and the module's counters. Calls is indexed
// by slot number, so differences in it show which requests reached the module. Where a family hook
// in node_->FunctionTable matters, a small lambda takes its place and reveals the arguments it was
// given.
class Link : public LoopbackNode {
  public:
    // Every field other than Size and LoopbackMode stays zero.
    VEK_LINK_SETTINGS Settings(VEK_LOOPBACK_MODE Mode) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.LoopbackMode = Mode;
        return settings;
    }
};

TEST_F(Link, PollForValidLinkState) {
    struct Row {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Stop;  // 2: no stop flag at all
        BOOLEAN Ignore;
        BOOLEAN Result;
        // The time the poll must take, in milliseconds. The first two rows fit a check every 100
        // ms plus one second after the link is found: 350 rounds up to 400, and 1000 more gives
        // 1400.
        double Ms;
    };
    const Row rows[] = {
        {"PHY loopback, no partner",
         [](auto &m) {
             // PHY loopback counts as valid without a partner, so the missing link does not fail
             // this row.
             m.Loop.NoLink = true;
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
         },
         0, 0, TRUE, 1100},
        {"link up after 350 ms",
         [](auto &m) {
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
             m.Loop.LinkUpDelayMs = 350;
         },
         0, 0, TRUE, 1400},
        {"ignore the link status",
         [](auto &m) {
             // With Ignore set the poll reports TRUE although there is no link, but only after
             // 6000 ms.
             m.Loop.NoLink = true;
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
         },
         0, 1, TRUE, 6000},
        {"no link",
         [](auto &m) {
             // External loopback depends on a real link. The loop below passes a timeout of 0, and
             // the poll then gives up after 20000 ms.
             m.Loop.NoLink = true;
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
         },
         0, 0, FALSE, 20000},
        {"no link and no stop flag",
         [](auto &m) {
             m.Loop.NoLink = true;
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
         },
         2, 0, FALSE, 20000},
        {"stop flag set", [](auto &) {}, 1, 0, FALSE, 0},
    };
    for (const Row &r : rows) {
        // Each row gets a freshly opened adapter, so delays and counters from the row before
        // cannot leak in.
        Reopen(r.Setup);
        // A link reset starts the link-up delay now.
        VEK_LINK_SETTINGS settings = Settings(module_.LinkState.LoopbackMode);
        VekResetLink(node_->AdapterHandle, &settings, nullptr);
        // The poll gets the address of this copy, or a null pointer when the row's Stop is 2. A
        // flag already at 1 ends the wait at once with FALSE.
        UINT32 stop = r.Stop;
        BOOLEAN result = FALSE;
        const double ms = Millis(
            [&] { result = _ToskPollForValidLinkState(node_, r.Stop == 2 ? nullptr : &stop, 0, r.Ignore); });
        EXPECT_EQ(result, r.Result) << r.Name;
        EXPECT_NEAR(ms, r.Ms, 0.5) << r.Name;
    }
}

TEST_F(Link, FamilyPollAnswersFirst) {
    Open();
    // The hook accepts only a timeout of 77. The two answers prove that the timeout is handed on
    // and that a FALSE from the hook is final, because the general poll would return TRUE on this
    // adapter in MAC loopback.
    node_->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *, UINT32 Timeout,
                                                            BOOLEAN) -> BOOLEAN { return Timeout == 77 ? TRUE : FALSE; };
    EXPECT_EQ(_ToskPollForValidLinkState(node_, nullptr, 77, FALSE), TRUE);
    EXPECT_EQ(_ToskPollForValidLinkState(node_, nullptr, 5, FALSE), FALSE);
}

// The public poll never ignores the link status, and waits on a cleared flag of its own without one.
TEST_F(Link, PublicPoll) {
    Open();
    // The hook is a plain function pointer, so its lambda cannot capture; static variables carry
    // the arguments out.
    static UINT32 *s_stop;
    static UINT32 s_ignore, s_timeout;
    node_->FunctionTable.ToskFuncPollForValidLinkState = [](TOSK_ADAPTER_NODE *, UINT32 *Stop, UINT32 Timeout,
                                                            BOOLEAN Ignore) -> BOOLEAN {
        s_stop = Stop;
        s_ignore = Ignore;
        s_timeout = Timeout;
        // TRUE requires a flag that exists and is clear, so the first call below passes only if
        // the public poll supplies its own.
        return Stop != nullptr && *Stop == 0 ? TRUE : FALSE;
    };
    EXPECT_EQ(ToskPollForValidLinkState(node_, nullptr, 250), TRUE);
    EXPECT_NE(s_stop, nullptr);
    EXPECT_EQ(s_ignore, 0u);
    EXPECT_EQ(s_timeout, 250u);
    UINT32 stop = 1;
    EXPECT_EQ(ToskPollForValidLinkState(node_, &stop, 0), FALSE);
    // A flag from the caller is passed on by address, not copied, so setting it during the wait
    // can take effect.
    EXPECT_EQ(s_stop, &stop);
    // Without the hook the call falls through to the general poll.
    node_->FunctionTable.ToskFuncPollForValidLinkState = nullptr;
    EXPECT_EQ(ToskPollForValidLinkState(node_, nullptr, 0), TRUE);  // MAC loopback
    EXPECT_EQ(ToskPollForValidLinkState(nullptr, nullptr, 0), FALSE);
}

TEST_F(Link, ValidLinkStateAndItsCache) {
    // No loopback and external loopback need an established link. MAC, MPHY and PCS loopback are
    // valid without one.
    const struct {
        VEK_LOOPBACK_MODE Mode;
        bool NoLink;
        BOOLEAN Valid;
    } rows[] = {
        {VEK_LOOPBACK_MODE_NONE, false, TRUE},     {VEK_LOOPBACK_MODE_NONE, true, FALSE},
        {VEK_LOOPBACK_MODE_EXTERNAL, true, FALSE}, {VEK_LOOPBACK_MODE_MAC, true, TRUE},
        {VEK_LOOPBACK_MODE_MPHY, true, TRUE},      {VEK_LOOPBACK_MODE_PCS, true, TRUE},
    };
    for (const auto &r : rows) {
        Reopen([&](vektest::TestModule &m) {
            m.Loop.NoLink = r.NoLink;
            m.LinkState.LoopbackMode = r.Mode;
        });
        EXPECT_EQ(_ToskCheckForValidLinkState(node_), r.Valid) << r.Mode;
        EXPECT_EQ(node_->CachedLinkState.LoopbackMode, r.Mode);
        // The cache holds the raw link state, not the verdict: in MAC loopback without a link the
        // check returns TRUE while LinkEstablished stays FALSE.
        EXPECT_EQ(node_->CachedLinkState.LinkEstablished, r.NoLink ? FALSE : TRUE);
    }
}

// ---- Time to link -------------------------------------------------------------------------------------------------

TEST_F(Link, TimeToLink) {
    struct Row {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        // Milliseconds until the link was found, or TOSK_TIME_TO_LINK_FAILED. Even an immediate
        // link gives 100, and a delay of 250 is found at the 300 ms poll.
        UINT32 Result;
        size_t Flops;
        bool NoLinkMessage;
    };
    const Row rows[] = {
        {"link at once", [](auto &) {}, 100, 0, false},
        {"link-up delay rounded up to the poll", [](auto &m) { m.Loop.LinkUpDelayMs = 250; }, 300, 0, false},
        {"delay on a poll boundary", [](auto &m) { m.Loop.LinkUpDelayMs = 400; }, 400, 0, false},
        // Up at 250, found at 300; drops at 550 and is up again at 800; the flop check at 900 sees it and the
        // link phase finds it again at 1000.
        {"one flap restarts the link phase",
         [](auto &m) {
             // The flop check comes 600 ms after the link is found, here from 300 to 900. The
             // result of 1000 is the whole time from the start, not the time since the flap.
             m.Loop.LinkUpDelayMs = 250;
             m.Loop.LinkFlaps = 1;
         },
         1000, 1, false},
        // Each flap comes 700 ms after the link came up, so that every flop check sees one.
        {"five flaps",
         [](auto &m) {
             // One restart still ends with a time, but five end in failure.
             m.Loop.LinkFlaps = 5;
             m.Loop.FlapAfterMs = 700;
         },
         TOSK_TIME_TO_LINK_FAILED, 5, false},
        {"no link", [](auto &m) { m.Loop.NoLink = true; }, TOSK_TIME_TO_LINK_FAILED, 0, true},
    };
    for (const Row &r : rows) {
        Reopen([&](vektest::TestModule &m) {
            // The module's default is a MAC loopback, which is valid without a link and would hide
            // the delays and flaps. The row's own set-up runs after this and may build on it.
            m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
            r.Setup(m);
        });
        VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_NONE);
        Console(0x100000);
        EXPECT_EQ(_ToskGenericTestTimeToLink(node_, &settings, nullptr), r.Result) << r.Name;
        const std::string out = Written();
        EXPECT_EQ(Count(out, "Link Flopped, restarting link check\n"), r.Flops) << r.Name;
        EXPECT_EQ(out.find("No link obtained, failing test\n") != std::string::npos, r.NoLinkMessage) << r.Name;
        // The closing line must appear on the failing paths too.
        EXPECT_NE(out.find("Time To Link Test ending returning"), std::string::npos);
        // Restarting the link check after a flop must not reset again, so even five flaps leave
        // the count at one.
        EXPECT_EQ(module_.Loop.Resets, 1) << r.Name;
    }
}

TEST_F(Link, TimeToLinkWithoutSettingsUsesTheCurrentOnes) {
    Open();
    // A starting value, because opening the adapter may already have used this slot. The single
    // extra call fetches the settings that the caller left out.
    const int read = module_.Calls[76];
    EXPECT_EQ(_ToskGenericTestTimeToLink(node_, nullptr, nullptr), 100u);
    EXPECT_EQ(module_.Calls[76] - read, 1);
}

TEST_F(Link, TimeToLinkStopped) {
    Open();
    UINT32 stop = 1;
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_NONE);
    // The function returns a time, so a set stop flag and a null adapter both give the failure
    // value and not a status code.
    EXPECT_EQ(_ToskGenericTestTimeToLink(node_, &settings, &stop), TOSK_TIME_TO_LINK_FAILED);
    EXPECT_EQ(_ToskGenericTestTimeToLink(nullptr, &settings, nullptr), TOSK_TIME_TO_LINK_FAILED);
}

TEST_F(Link, LinkTest) {
    Open();
    EXPECT_EQ(_ToskGenericTestForLink(node_, nullptr), VEK_SUCCESS);
    EXPECT_EQ(node_->CurrentTestStatus, 2u);
    EXPECT_EQ(module_.Loop.Starts, 1);
    // Both changes are needed: with the link gone but MAC loopback still in place, the link check
    // would pass.
    Reopen([](vektest::TestModule &m) {
        m.Loop.NoLink = true;
        m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    });
    EXPECT_EQ(_ToskGenericTestForLink(node_, nullptr), 0xC5DB8007u);
}

// ---- Preparing the adapter -------------------------------------------------------------------------------------------

TEST_F(Link, StartAdapterForTest) {
    struct Row {
        bool WithParams;
        BOOLEAN DontReset, DontStart;
        int Resets, Starts;
        const char *Line;
    };
    // A reset wins over a start: the second row forbids starting and still resets. Only with the
    // reset declined does DontStartAdapter decide anything. Missing parameters act like the reset
    // case.
    const Row rows[] = {
        {false, 0, 0, 1, 0, "_ToskStartAdapterForTest: Resetting adapter\n"},
        {true, 0, 1, 1, 0, "_ToskStartAdapterForTest: Resetting adapter\n"},
        {true, 1, 0, 0, 1, "_ToskStartAdapterForTest: Starting adapter\n"},
        {true, 1, 1, 0, 0, "_ToskStartAdapterForTest: Skipping adapter reset and start\n"},
    };
    for (const Row &r : rows) {
        Reopen();
        params_->DontResetAdapter = r.DontReset;
        params_->DontStartAdapter = r.DontStart;
        Console(0x100000);
        // FALSE means that nothing failed. The null settings are why each row also expects the
        // link reset to be skipped.
        EXPECT_EQ(_ToskStartAdapterForTest(node_, r.WithParams ? params_ : nullptr, nullptr, FALSE), FALSE);
        EXPECT_EQ(module_.Loop.Resets, r.Resets);
        EXPECT_EQ(module_.Loop.Starts, r.Starts);
        EXPECT_NE(Written().find(r.Line), std::string::npos) << r.Line;
        EXPECT_NE(Written().find("_ToskStartAdapterForTest: Skipping link reset\n"), std::string::npos);
    }
}

TEST_F(Link, StartAdapterForTestSetsLinkUnitsOffloadsAndK1) {
    Loop().MacType = 54;
    // The module's abilities are set before Open, and VekInitializeOffloadCapabilities then makes
    // them known to the adapter. Only 0x1 is supported, so the first request succeeds and the
    // later 0x8000 fails.
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1);
    Open();
    ASSERT_EQ(VekInitializeOffloadCapabilities(node_->AdapterHandle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_PHY);
    params_->DisableK1 = 1;
    params_->EnableOffloads = 0x1;
    // Slot 74 carries link settings. Its count is taken first so that only the call made by the
    // start is measured.
    const int links = module_.Calls[74];
    EXPECT_EQ(_ToskStartAdapterForTest(node_, params_, &settings, TRUE), FALSE);
    EXPECT_EQ(module_.Calls[74] - links, 1);
    EXPECT_EQ(node_->CachedLinkState.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
    EXPECT_EQ(module_.Calls[54], 1);
    EXPECT_EQ(module_.Calls[55], 1);
    EXPECT_EQ(module_.Calls[287], 1);
    // The request to disable arrives at the module as a 0 in the first argument.
    EXPECT_EQ(module_.LastArgs[287][0], 0u);
    EXPECT_EQ(VekGetOffloadMode(node_->AdapterHandle), 0x1u);
    // An offload the adapter cannot do is the one failure reported.
    params_->EnableOffloads = 0x8000;
    EXPECT_EQ(_ToskStartAdapterForTest(node_, params_, nullptr, FALSE), TRUE);
}

TEST_F(Link, PreferredLoopbackMode) {
    Open();
    const int links = module_.Calls[74];
    // With neither settings nor a default mode there is nothing to apply, and the unchanged count
    // shows that the link was left alone.
    EXPECT_EQ(_ToskSetPreferredLoopbackMode(node_, nullptr), kNotImplemented);
    EXPECT_EQ(module_.Calls[74], links);
    node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_PHY;
    EXPECT_EQ(_ToskSetPreferredLoopbackMode(node_, nullptr), VEK_SUCCESS);
    EXPECT_EQ(module_.LinkSettings.ForcedSpeedDuplex, static_cast<VEK_SPEED_DUPLEX>(0x8000));
    EXPECT_EQ(module_.LinkSettings.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
    // Settings from the caller override the node's default: PCS reaches the module although the
    // default is PHY.
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_PCS);
    EXPECT_EQ(_ToskSetPreferredLoopbackMode(node_, &settings), VEK_SUCCESS);
    EXPECT_EQ(module_.LinkSettings.LoopbackMode, VEK_LOOPBACK_MODE_PCS);
    // Makes slot 74 fail with the chosen status. A missing link is turned into success, while any
    // other failure such as the one below comes back unchanged.
    module_.FailSlot = 74;
    module_.FailStatus = kNoLink;  // no link yet counts as done
    EXPECT_EQ(_ToskSetPreferredLoopbackMode(node_, &settings), VEK_SUCCESS);
    module_.FailStatus = 0xC5DA2019u;
    EXPECT_EQ(_ToskSetPreferredLoopbackMode(node_, &settings), 0xC5DA2019u);
}

TEST_F(Link, DefaultLinkSettings) {
    Open();
    VEK_LINK_SETTINGS settings;
    // A nonzero fill makes it visible that Size is cleared even when no family function exists.
    std::memset(&settings, 0xAB, sizeof(settings));
    EXPECT_EQ(_ToskGetDefaultLinkSettings(node_, &settings), kNotImplemented);
    EXPECT_EQ(settings.Size, 0u);
    EXPECT_EQ(_ToskGetDefaultLinkSettings(node_, nullptr), VEK_INVALID_PARAMETER);
    node_->FunctionTable.ToskFuncGetDefaultLinkSettings = [](TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *S) -> VEK_STATUS {
        S->LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        return 0x1234;
    };
    // The hook's status is returned as it is, whatever its value.
    EXPECT_EQ(_ToskGetDefaultLinkSettings(node_, &settings), 0x1234u);
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_MAC);
}

TEST_F(Link, SlotCallers) {
    Open();
    UINT8 destination[6] = {};
    UINT8 data[4] = {};
    UINT32 stop = 0;
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_MAC);
    // A null adapter is refused as a bad parameter; a valid adapter with an empty hook gives
    // kNotImplemented. The hooks must therefore stay unset until these six checks are done.
    EXPECT_EQ(_ToskLoopback(nullptr, params_, &settings, destination, 4, data, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskTransmitAndReceive(nullptr, params_, destination, 4, data, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskSetupExternalLoopback(nullptr, 1000, params_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskLoopback(node_, params_, &settings, destination, 4, data, &stop), kNotImplemented);
    EXPECT_EQ(_ToskTransmitAndReceive(node_, params_, destination, 4, data, &stop), kNotImplemented);
    EXPECT_EQ(_ToskSetupExternalLoopback(node_, 1000, params_), kNotImplemented);
    // The hooks return their own arguments as the status, so each expected value shows what the
    // caller handed on. The offset of 0x100 tells the second hook from the first.
    node_->FunctionTable.ToskFuncLoopback = [](TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *,
                                               UINT8 *, UINT16 Length, UINT8 *, UINT32 *) -> VEK_STATUS {
        return Length;
    };
    node_->FunctionTable.ToskFuncTransmitAndReceive = [](TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, UINT8 *,
                                                         UINT16 Length, UINT8 *, UINT32 *) -> VEK_STATUS {
        return 0x100u + Length;
    };
    node_->FunctionTable.ToskFuncSetupExternalLoopback = [](TOSK_ADAPTER_NODE *, UINT32 Speed,
                                                            TOSK_TXRX_PARAMETERS *) -> VEK_STATUS { return Speed; };
    // The loopback caller hands its length on as 16 bits.
    EXPECT_EQ(_ToskLoopback(node_, params_, &settings, destination, 0x10005, data, &stop), 5u);
    EXPECT_EQ(_ToskTransmitAndReceive(node_, params_, destination, 4, data, &stop), 0x104u);
    EXPECT_EQ(_ToskSetupExternalLoopback(node_, 10000, params_), 10000u);
}

}  // namespace diag_tosk_link_test
}  // namespace looptest
