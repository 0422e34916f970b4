// The IEEE PHY conformance test modes: a PHY (or a serial link) held in one of the transmit test modes that
// 802.3 conformance measurements need, until the caller's stop flag reads 1, and the serial-link lane, MSE and
// SNR readings of the 10 Gb family. Reached only through the public calls ToskPerformIeeeTest,
// ToskPerformIeeeHssTest, ToskSetIeeeHssLanes and ToskGetIeeeHssLanes.
#pragma once

#include "tosk.h"
#include "vekndi.h"

// The descriptor of one run, zeroed on the stack for each run and handed to the family's set-up.
typedef struct _IEEE_TEST_PARAMETERS {
    UINT32 SpeedDuplex;  // a VEK_SPEED_DUPLEX to force and advertise; 0 leaves the link settings
    UINT32 PacketSize;   // traffic mode 3: frame length, replaced by the built length
    UINT32 Reserved0;
    UINT32 PacketType;   // for _ToskBuildSimplePacket
    UINT32 DataPattern;  // for _ToskBuildSimplePacket; 1 rebuilds the frame with new data after every frame
    UINT16 PatternDataLength;
    UINT8 *PatternData;
    UINT32 PhyOption1;  // three-state options: 1 set the vendor's bit, 2 clear it, other leave it
    UINT32 PhyOption2;
    UINT32 PhyOption3;
    UINT32 PhyOption4;
    UINT64 Reserved1;
    UINT32 AutoNegControl;  // 1 off, 2 on and restarted, other unchanged
    UINT32 CrossoverMode;   // 1 forced MDI-X, 2 automatic, 3 forced MDI, other unchanged
    UINT32 TrafficMode;     // 0/1 nothing, 2 transmitter on, 3 frames, 4 receiver on
    UINT32 LinkMode;        // VEK_LINK_MODE forced before a serial-link test
    UINT32 TestType;
    UINT32 PatternWords[6];  // user serial pattern of type 46
    UINT8 PatternWordCount;
    UINT8 PhyI2cAddress;  // the external serial PHY's I2C address
} IEEE_TEST_PARAMETERS;

// ---- Run, set-up dispatch, traffic, stop
VEK_STATUS IeeeRunTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, UINT32 *StopFlag);
VEK_STATUS IeeeSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS IeeeTransmitReceive(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, UINT32 *StopFlag);
VEK_STATUS IeeeStopTest(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _IeeeGenericSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);

// ---- Gigabit and fast-ethernet families
VEK_STATUS _IeeeBrelSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeCoskSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeBrelSetSpecialTestModes(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, BOOLEAN *Handled);
VEK_STATUS _IeeeBrelSetSpecialTestModesForVelok(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                BOOLEAN *Handled);
VEK_STATUS _IeeeBrelSetSpecialTestModesForMarvel(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                 BOOLEAN *Handled);
VEK_STATUS _IeeeBrelSetSpecialTestModesForAtheros(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                  BOOLEAN *Handled);
VEK_STATUS _IeeeBrelSetSpecialTestModesForLsi(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                              BOOLEAN *Handled);
VEK_STATUS _IeeeCoskSetSpecialTestModesForAtheros(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                  BOOLEAN *Handled);
VEK_STATUS _IeeeSetGigabitTestModes(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, BOOLEAN *Handled);
VEK_STATUS _IeeeBrelDisableTestBits(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _IeeeCoskDisableTestBits(TOSK_ADAPTER_NODE *Node);

// ---- 10 Gb and 40 Gb families, the platform's ports
VEK_STATUS IeeeHssRunTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, UINT32 Word0, UINT32 Word1, UINT32 *StopFlag);
VEK_STATUS IeeeHssGetLanes(VEK_ADAPTER_HANDLE *Handle, UINT8 Lanes[4]);
VEK_STATUS IeeeHssSetLanes(VEK_ADAPTER_HANDLE *Handle, UINT32 Lanes);
VEK_STATUS _IeeeHssGetMse(TOSK_ADAPTER_NODE *Node, UINT32 *Mse);
VEK_STATUS _IeeeHssGetSnr(TOSK_ADAPTER_NODE *Node, double *SnrDb);
double _IeeeLog10(double X);
double _IeeeLog(double X);
double _IeeeLogNumerical(double X);
VEK_STATUS _IeeePraxSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeOstraSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeTesquinVilnoSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeInPhiSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeeTesquinUniPhySetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params);
VEK_STATUS _IeeePraxDisableTestBits(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _IeeeOstraDisableTestBits(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _IeeeTesquinUniPhyDisableTestBits(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _IeeeGetInPhiPhyAddress(TOSK_ADAPTER_NODE *Node, UINT8 *Address);
// Supplied by the 40 Gb family's back end (its admin-queue register access and PHY debug mode).
VEK_STATUS _IeeeOstraForceLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode, UINT32 Port);
// The window reports the status of its accesses (a failed read leaves *Value as it was).
VEK_STATUS _IeeeOstraReadRuvo(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 High, UINT32 Low, UINT32 *Value);
VEK_STATUS _IeeeOstraWriteRuvo(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 High, UINT32 Low, UINT32 Value);
VEK_STATUS _IeeeOstraSetPhyManage(VEK_ADAPTER_HANDLE Handle, BOOLEAN Manage);

// ---- Data the set-ups share (each written once)
inline constexpr UINT32 IEEE_BACKPLANE_PORT_DEVICE_ID = 0x5D40;  // the platform's uni-PHY backplane port
inline constexpr UINT16 IEEE_EXTERNAL_PHY_PORT_DEVICE_IDS[4] = {0x4AE6, 0x5D44, 0x5D45, 0x5D49};
inline constexpr UINT16 IEEE_INPHI_ID = 0x03E5;  // I2C offset 0 of the external serial PHY
