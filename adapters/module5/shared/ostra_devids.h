// The 40 Gb family's PCI identity: the maker's vendor id and the device ids of both generations, kept in this
// one place (the module's device table and the classification are built from these names).
#pragma once

#include "vektypes.h"

inline constexpr UINT16 OSTRA_VENDOR_ID = 0xC41A;

// First generation.
inline constexpr UINT16 OSTRA_DEV_ID_M502_FPGA = 0x5C20;       // FPGA part; 0x5C21 is its companion id
inline constexpr UINT16 OSTRA_DEV_ID_M502_FPGA_PEER = 0x5C21;  // not classified as either generation
inline constexpr UINT16 OSTRA_DEV_ID_M502_SFP_FIRST = 0x5C22;  // a range of three
inline constexpr UINT16 OSTRA_DEV_ID_M502_SFP_LAST = 0x5C24;
inline constexpr UINT16 OSTRA_DEV_ID_M502_QSFP_FIRST = 0x5C28;  // a range of twelve
inline constexpr UINT16 OSTRA_DEV_ID_M502_QSFP_LAST = 0x5C33;
inline constexpr UINT16 OSTRA_DEV_ID_M502_PREPRODUCTION = 0x5C3A;
// The 10/20 Gb partitioned variants of the range of twelve, whose alternate-RAM configuration bring-up may close.
inline constexpr UINT16 OSTRA_DEV_ID_M502_PARTITIONED_FIRST = 0x5C2C;
inline constexpr UINT16 OSTRA_DEV_ID_M502_PARTITIONED_SECOND = 0x5C2D;

// Second generation.
inline constexpr UINT16 OSTRA_DEV_ID_M503_KX = 0x5D40;
inline constexpr UINT16 OSTRA_DEV_ID_M503_QSFP = 0x5D41;
inline constexpr UINT16 OSTRA_DEV_ID_M503_SFP_FIRST = 0x5D44;  // a range of six
inline constexpr UINT16 OSTRA_DEV_ID_M503_SFP_LAST = 0x5D49;
inline constexpr UINT16 OSTRA_DEV_ID_M503_FPGA = 0x5D4E;       // FPGA part; 0x5D4F is its companion id
inline constexpr UINT16 OSTRA_DEV_ID_M503_FPGA_PEER = 0x5D4F;
inline constexpr UINT16 OSTRA_DEV_ID_VF = 0x5C3E;  // the family's virtual function

// Ids of the ranges above that name an external PHY group: the port's PHY type follows from them.
inline constexpr UINT16 OSTRA_DEV_ID_M502_25G_KR_FIRST = 0x5C30;  // 25 Gb backplane, two ids
inline constexpr UINT16 OSTRA_DEV_ID_M502_25G_KR_SECOND = 0x5C31;
inline constexpr UINT16 OSTRA_DEV_ID_M502_10G_BASE_T_FIRST = 0x5C32;  // 10GBASE-T, two ids
inline constexpr UINT16 OSTRA_DEV_ID_M502_10G_BASE_T_SECOND = 0x5C33;
inline constexpr UINT16 OSTRA_DEV_ID_M503_1G_BASE_T = 0x5D48;   // the system-on-chip's 1000BASE-T part
inline constexpr UINT16 OSTRA_DEV_ID_M503_10G_BASE_T = 0x5D49;  // the system-on-chip's 10GBASE-T part
// The external PHYs with their own NVM: the Aquantia kind with a flash (the first of its first-generation ids is
// the one with the PHY and external loopbacks), the Cortina kind with an EEPROM; and the Ejk retimer's two ids.
inline constexpr UINT16 OSTRA_DEV_ID_M502_AQ_FIRST = 0x5C2A;
inline constexpr UINT16 OSTRA_DEV_ID_M502_AQ_SECOND = 0x5C2E;
inline constexpr UINT16 OSTRA_DEV_ID_M503_AQ_FIRST = 0x5D46;
inline constexpr UINT16 OSTRA_DEV_ID_M503_AQ_SECOND = 0x5D47;
inline constexpr UINT16 OSTRA_DEV_ID_M503_CORTINA = 0x5D45;
inline constexpr UINT16 OSTRA_DEV_ID_M502_EJK_FIRST = 0x5C23;
inline constexpr UINT16 OSTRA_DEV_ID_M502_EJK_SECOND = 0x5C24;

// The pre-production parts whose admin commands get the long timeout.
inline constexpr UINT16 OSTRA_PREPRODUCTION_DEVICE_IDS[] = {OSTRA_DEV_ID_M502_FPGA, OSTRA_DEV_ID_M502_PREPRODUCTION,
                                                            OSTRA_DEV_ID_M503_FPGA};
