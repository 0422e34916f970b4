// The 40 Gb host memory cache, queues and reset waits: the queue contexts packed bit by bit, the LAN objects
// sized, backed and programmed, the queues enabled and disabled, on an opened simulated "m502".
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aq_switch.h"
#include "m502.h"
#include "module5.h"
#include "ostra_adminq_cmd.h"
#include "ostra_card_fixture.h"
#include "ostra_lan_hmc.h"
#include "ostra_osdep.h"
#include "ostra_reset.h"
#include "ostra_txrx.h"
#include "ostra_vf.h"
#include "pci.h"
#include "refsums.h"
#include "reftoeplitz.h"
#include "ring_engine.h"
#include "wire.h"
#include "simapi.h"
#include "simcard.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekoffload.h"
#include "vekcodes.h"
#include "vektxrx.h"
#include "vekvirtual.h"
#include "vekos.h"

namespace module5_ostra_hmc_test {

namespace {

using Context = std::array<UINT8, 128>;

bool Bit(const Context &context, UINT32 bit) { return (context[bit / 8] >> (bit % 8)) & 1; }

// ---- Packing ------------------------------------------------------------------------------------------------------

// For every member of both tables: all ones in the member packs all ones into exactly its field, on a context of
// zeros and (as zero) on a context of ones, and unpacks to the field's maximum.
template <class Record>
void ExpectEachFieldAlone(const ostra_context_ele *table, const char *what) {
    for (const ostra_context_ele *row = table; row->width != 0; ++row) {
        SCOPED_TRACE(std::string(what) + " member at offset " + std::to_string(row->offset) + ", lsb " +
                     std::to_string(row->lsb));
        const UINT64 field = row->width >= 64 ? ~0ull : (1ull << row->width) - 1;
        Record ones{};
        std::memset(reinterpret_cast<UINT8 *>(&ones) + row->offset, 0xFF, row->size_of);
        const ostra_context_ele single[] = {*row, {0, 0, 0, 0}};
        Context context{};
        ostra_set_hmc_context(context.data(), single, reinterpret_cast<UINT8 *>(&ones));
        for (UINT32 bit = 0; bit < context.size() * 8; ++bit) {
            const bool inside = bit >= row->lsb && bit < row->lsb + row->width;
            ASSERT_EQ(Bit(context, bit), inside) << "bit " << bit;
        }
        Record back{};
        ostra_get_hmc_context(context.data(), single, reinterpret_cast<UINT8 *>(&back));
        UINT64 value = 0;
        std::memcpy(&value, reinterpret_cast<UINT8 *>(&back) + row->offset, row->size_of);
        EXPECT_EQ(value, field);

        Record zero{};
        context.fill(0xFF);
        ostra_set_hmc_context(context.data(), single, reinterpret_cast<UINT8 *>(&zero));
        for (UINT32 bit = 0; bit < context.size() * 8; ++bit) {
            const bool inside = bit >= row->lsb && bit < row->lsb + row->width;
            ASSERT_EQ(Bit(context, bit), !inside) << "bit " << bit;
        }
    }
}

TEST(OstraHmcPacking, EveryFieldTakesExactlyItsBits) {
    ExpectEachFieldAlone<ostra_hmc_obj_txq>(ostra_hmc_txq_ce_info, "transmit");
    ExpectEachFieldAlone<ostra_hmc_obj_rxq>(ostra_hmc_rxq_ce_info, "receive");
}

// Fields that cross their member's width keep their top bits: transmit ttail (13 bits at 13), eipt (2 at 391),
// l2tag2 (16 at 399), lso_seg (16 at 614); receive larch0 (16 at 132).
// The card decodes contexts from its own table of fields (sim/blocks/host_memory_cache.h): every member packed all
// ones reads there as its field's maximum with every other field 0, and a record of distinct values packed whole
// reads back member by member.
template <class Record>
void ExpectTheCardDecodesEachMember(const ostra_context_ele *table, bool transmit) {
    const std::vector<sim::HostMemoryCache::Field> &fields = sim::HostMemoryCache::fields(transmit);
    auto field_at = [&fields](UINT32 lsb) -> const sim::HostMemoryCache::Field * {
        for (const sim::HostMemoryCache::Field &f : fields)
            if (f.lsb == lsb) return &f;
        return nullptr;
    };
    auto maximum = [](UINT32 width) { return width >= 64 ? ~0ull : (1ull << width) - 1; };
    size_t rows = 0;
    Record distinct{};
    for (const ostra_context_ele *row = table; row->width != 0; ++row, ++rows) {
        SCOPED_TRACE(std::string(transmit ? "transmit" : "receive") + " member at lsb " + std::to_string(row->lsb));
        const sim::HostMemoryCache::Field *own = field_at(row->lsb);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->width, row->width);
        Record ones{};
        std::memset(reinterpret_cast<UINT8 *>(&ones) + row->offset, 0xFF, row->size_of);
        const ostra_context_ele single[] = {*row, {0, 0, 0, 0}};
        Context context{};
        ostra_set_hmc_context(context.data(), single, reinterpret_cast<UINT8 *>(&ones));
        const sim::HostMemoryCache::Context decoded = sim::HostMemoryCache::decode(context.data(), transmit);
        for (const sim::HostMemoryCache::Field &f : fields)
            EXPECT_EQ(decoded.at(f.name), f.lsb == row->lsb ? maximum(f.width) : 0u) << f.name;
        const UINT64 value = (0x9E3779B97F4A7C15ull * (rows + 1)) & maximum(std::min<UINT32>(row->width, 8u * row->size_of));
        std::memcpy(reinterpret_cast<UINT8 *>(&distinct) + row->offset, &value, row->size_of);
    }
    EXPECT_EQ(rows, fields.size());
    Context context{};
    ostra_set_hmc_context(context.data(), table, reinterpret_cast<UINT8 *>(&distinct));
    const sim::HostMemoryCache::Context decoded = sim::HostMemoryCache::decode(context.data(), transmit);
    for (const ostra_context_ele *row = table; row->width != 0; ++row) {
        UINT64 member = 0;
        std::memcpy(&member, reinterpret_cast<UINT8 *>(&distinct) + row->offset, row->size_of);
        const sim::HostMemoryCache::Field *own = field_at(row->lsb);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(decoded.at(own->name), member) << own->name;
    }
}

TEST(OstraHmcPacking, TheCardDecodesEveryMemberAsPacked) {
    ExpectTheCardDecodesEachMember<ostra_hmc_obj_txq>(ostra_hmc_txq_ce_info, true);
    ExpectTheCardDecodesEachMember<ostra_hmc_obj_rxq>(ostra_hmc_rxq_ce_info, false);
}

TEST(OstraHmcPacking, FieldsCrossingTheirMembersWidthKeepTheirTopBits) {
    ostra_hmc_obj_txq tx{};
    tx.ttail = 0x1ABC;
    tx.eipt = 3;
    tx.l2tag2 = 0xBEEF;
    tx.lso_seg = 0xF00D;
    tx.qlen = 512;
    tx.head_wb_ena = 1;
    Context context{};
    ostra_set_hmc_context(context.data(), ostra_hmc_txq_ce_info, reinterpret_cast<UINT8 *>(&tx));
    ostra_hmc_obj_txq back{};
    ostra_get_hmc_context(context.data(), ostra_hmc_txq_ce_info, reinterpret_cast<UINT8 *>(&back));
    EXPECT_EQ(back.ttail, 0x1ABC);
    EXPECT_EQ(back.eipt, 3);
    EXPECT_EQ(back.l2tag2, 0xBEEF);
    EXPECT_EQ(back.lso_seg, 0xF00D);
    EXPECT_EQ(back.qlen, 512);
    EXPECT_EQ(back.head_wb_ena, 1);

    ostra_hmc_obj_rxq rx{};
    rx.larch0 = 0xCAFE;
    rx.larch1 = 0x1234;
    rx.rxmax = 0x3FFF;
    context.fill(0);
    ostra_set_hmc_context(context.data(), ostra_hmc_rxq_ce_info, reinterpret_cast<UINT8 *>(&rx));
    ostra_hmc_obj_rxq rx_back{};
    ostra_get_hmc_context(context.data(), ostra_hmc_rxq_ce_info, reinterpret_cast<UINT8 *>(&rx_back));
    EXPECT_EQ(rx_back.larch0, 0xCAFE);
    EXPECT_EQ(rx_back.larch1, 0x1234);
    EXPECT_EQ(rx_back.rxmax, 0x3FFFu);
}

// qlen 512 sets bits 161-173 to 512 and leaves bit 160 (head write-back) and bit 174 as they were.
TEST(OstraHmcPacking, QueueLengthLeavesItsNeighbours) {
    const ostra_context_ele qlen[] = {{static_cast<UINT16>(offsetof(ostra_hmc_obj_txq, qlen)), 2, 13, 161},
                                      {0, 0, 0, 0}};
    for (const UINT8 around : {UINT8{0x00}, UINT8{0xFF}}) {
        Context context{};
        context.fill(around);
        ostra_hmc_obj_txq tx{};
        tx.qlen = 512;
        ostra_set_hmc_context(context.data(), qlen, reinterpret_cast<UINT8 *>(&tx));
        UINT32 value = 0;
        for (UINT32 bit = 0; bit < 13; ++bit) value |= static_cast<UINT32>(Bit(context, 161 + bit)) << bit;
        EXPECT_EQ(value, 512u);
        EXPECT_EQ(Bit(context, 160), around != 0);
        EXPECT_EQ(Bit(context, 174), around != 0);
    }
}

TEST(OstraHmcPacking, SpaceSizeAndObjectAlignment) {
    EXPECT_EQ(ostra_align_l2obj_base(0), 0u);
    EXPECT_EQ(ostra_align_l2obj_base(512), 512u);
    EXPECT_EQ(ostra_align_l2obj_base(513), 1024u);
    EXPECT_EQ(ostra_calculate_l2fpm_size(64, 64, 0, 0), 0x2800u);
    EXPECT_EQ(ostra_calculate_l2fpm_size(1, 1, 1, 1), 4 * 512u);
}

// ---- The cache on the card ---------------------------------------------------------------------------------------

using ostracard::kPort0;

class OstraHmc : public ostracard::OstraCard {
  protected:
    void TearDown() override {
        for (ostra_dma_mem &ring : spare_rings_) ostra_free_dma_mem(hw_, &ring);
        spare_rings_.clear();
        if (hw_ != nullptr && hw_->hmc.hmc_obj != nullptr) ostra_shutdown_lan_hmc(hw_);
        OstraCard::TearDown();
    }

    void Open(const std::string &faults = "", const std::string &device = "0x5C28", UINT32 flags = 0xF0000000,
              const std::string &keys = "") {
        // Held mapped in either run: these cases check the rings, head words, contexts and segment pages in DMA
        // memory through the process's pointers. The same calls through driver requests: OstraHmcModes and
        // OstraPacketsModes.
        ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-hmc", device, "m502", faults, keys, flags, true));
        hw_ = &_VekOstraInterface(handle_)->Shared;
    }

    // The card enables a queue only when it finds its context in the cache, naming a ring in DMA memory: the cache
    // configured for the interface's queues, and each queue's contexts naming its own rings (where allocated) or a
    // spare ring of 64 descriptors.
    void GiveContexts(std::initializer_list<UINT32> queues) {
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
        if (hw_->hmc.hmc_obj == nullptr || hw_->hmc.sd_table.ref_cnt == 0) {
            ASSERT_EQ(ostra_init_lan_hmc(hw_, iface->NumberOfTxQueues, iface->NumberOfRxQueues, 0, 0), OSTRA_SUCCESS);
            ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_DIRECT_PREFERRED), OSTRA_SUCCESS);
        }
        auto spare = [this] {
            ostra_dma_mem ring{};
            EXPECT_EQ(ostra_allocate_dma_mem(hw_, &ring, ostra_mem_bp, 4096, 4096), OSTRA_SUCCESS);
            spare_rings_.push_back(ring);
            return ring.pa;
        };
        for (const UINT32 q : queues) {
            const OSTRA_TX_CONTROL_STRUCT *txc = iface->TxControl == nullptr ? nullptr : &iface->TxControl[q];
            const OSTRA_RX_CONTROL_STRUCT *rxc = iface->RxControl == nullptr ? nullptr : &iface->RxControl[q];
            ostra_hmc_obj_txq tx{};
            const bool tx_ring = txc != nullptr && txc->TxDescVirtual != nullptr;
            tx.base = (tx_ring ? txc->TxDescPhysical : spare()) >> 7;
            tx.qlen = static_cast<UINT16>(tx_ring ? txc->TxDescCount : 64);
            ASSERT_EQ(ostra_set_lan_tx_queue_context(hw_, static_cast<UINT16>(q), &tx), OSTRA_SUCCESS);
            ostra_hmc_obj_rxq rx{};
            const bool rx_ring = rxc != nullptr && rxc->RxDescVirtual != nullptr;
            rx.base = (rx_ring ? rxc->RxDescPhysical : spare()) >> 7;
            rx.qlen = static_cast<UINT16>(rx_ring ? rxc->RxDescCount : 64);
            ASSERT_EQ(ostra_set_lan_rx_queue_context(hw_, static_cast<UINT16>(q), &rx), OSTRA_SUCCESS);
        }
    }

    std::vector<ostra_dma_mem> spare_rings_;
    ostra_hw *hw_ = nullptr;
};

// Four transmit and four receive queues in one direct segment: bases and counts programmed,
// the segment valid, a context written and read back, the segment invalidated at shutdown.
TEST_F(OstraHmc, DirectSegmentHoldsTheQueueContexts) {
    Open();
    ostra_hmc_obj_txq tx{};
    UINT8 *va = nullptr;
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_SUCCESS);
    // Sized but not configured: no segment to write through, nothing written.
    EXPECT_EQ(ostra_hmc_get_object_va(hw_, &va, OSTRA_HMC_LAN_TX, 0), OSTRA_ERR_INVALID_SD_INDEX);
    EXPECT_EQ(ostra_set_lan_tx_queue_context(hw_, 0, &tx), OSTRA_ERR_INVALID_SD_INDEX);
    EXPECT_EQ(hw_->hmc.signature, OSTRA_HMC_INFO_SIGNATURE);
    EXPECT_EQ(hw_->hmc.hmc_obj[OSTRA_HMC_LAN_RX].base, 0x200u);
    EXPECT_EQ(hw_->hmc.hmc_obj[OSTRA_HMC_LAN_FULL].size, 0x400u);
    EXPECT_EQ(hw_->hmc.sd_table.sd_cnt, 1u);

    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_DIRECT_PREFERRED), OSTRA_SUCCESS);
    const ostra_hmc_sd_entry &segment = hw_->hmc.sd_table.sd_entry[0];
    EXPECT_EQ(segment.entry_type, OSTRA_SD_TYPE_DIRECT);
    EXPECT_TRUE(segment.valid);
    const UINT64 pa = segment.u.bp.addr.pa;
    EXPECT_EQ(Reg(0xC0100), static_cast<UINT32>(pa) | 0x803);
    EXPECT_EQ(Reg(0xC0200), static_cast<UINT32>(pa >> 32));
    EXPECT_EQ(Reg(0xC0000), 0x80000000u);
    EXPECT_EQ(Reg(0xC6200), 0u);      // transmit base
    EXPECT_EQ(Reg(0xC6300), 4u);      // transmit count
    EXPECT_EQ(Reg(0xC6400), 1u);      // receive base 0x200 >> 9
    EXPECT_EQ(Reg(0xC6500), 4u);      // receive count
    EXPECT_TRUE(sim::dma_allocated(pa, 0x400));

    tx.base = 0x123456789ull;
    tx.qlen = 64;
    tx.ttail = 0x1FFF;
    tx.new_context = 1;
    ASSERT_EQ(ostra_set_lan_tx_queue_context(hw_, 3, &tx), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_hmc_get_object_va(hw_, &va, OSTRA_HMC_LAN_TX, 3), OSTRA_SUCCESS);
    EXPECT_EQ(va, static_cast<UINT8 *>(segment.u.bp.addr.va) + 3 * 128);
    ostra_hmc_obj_txq back{};
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 3, &back), OSTRA_SUCCESS);
    EXPECT_EQ(back.base, 0x123456789ull);
    EXPECT_EQ(back.qlen, 64);
    EXPECT_EQ(back.ttail, 0x1FFF);
    EXPECT_EQ(ostra_get_lan_tx_queue_context(hw_, 4, &back), OSTRA_ERR_INVALID_HMC_OBJ_INDEX);

    // A receive maximum beyond its field is stored as the field's maximum.
    ostra_hmc_obj_rxq rx{};
    rx.rxmax = 0xF000;
    rx.qlen = 64;
    ASSERT_EQ(ostra_set_lan_rx_queue_context(hw_, 0, &rx), OSTRA_SUCCESS);
    ostra_hmc_obj_rxq rx_back{};
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 0, &rx_back), OSTRA_SUCCESS);
    EXPECT_EQ(rx_back.rxmax, OSTRA_HMC_RXQ_RXMAX_LIMIT);
    EXPECT_EQ(rx_back.qlen, 64);
    ASSERT_EQ(ostra_clear_lan_rx_queue_context(hw_, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 0, &rx_back), OSTRA_SUCCESS);
    EXPECT_EQ(rx_back.rxmax, 0u);

    ASSERT_EQ(ostra_shutdown_lan_hmc(hw_), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(0xC0100), 0x802u);
    EXPECT_FALSE(sim::dma_allocated(pa, 0x400));
    EXPECT_EQ(hw_->hmc.hmc_obj, nullptr);
    EXPECT_EQ(hw_->hmc.sd_table.sd_entry, nullptr);
    EXPECT_EQ(ostra_set_lan_tx_queue_context(hw_, 0, &tx), OSTRA_ERR_BAD_PTR);
}

// The paged model: a page-descriptor page whose first descriptor points at the backing page, invalidated at
// shutdown; a second creation over the valid segment programs nothing again. With device memory mapped the DMA
// pointers are the process's; through driver requests (the driver's path) they are the kernel's, and the page
// descriptors are written and cleared through the driver too.
class OstraHmcModes : public OstraHmc, public ::testing::WithParamInterface<simcard::Mode> {
  protected:
    void OpenIn(simcard::Mode mode) {
        WriteNvm(sim::m502_shadow_ram(), "ostra-hmc");
        ASSERT_NO_FATAL_FAILURE(LoadCard("0x5C28", "m502", "", "", 1, mode == simcard::Mode::Mapped));
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0xF0000000),
                  VEK_SUCCESS);
        hw_ = &_VekOstraInterface(handle_)->Shared;
    }
    // Descriptor `slot` of the page-descriptor page at `pa`, as the device reads it.
    static UINT64 Descriptor(UINT64 pa, UINT32 slot) {
        UINT64 descriptor = 0;
        const void *at = sim::dma_memory(pa + 8 * slot, sizeof descriptor);
        EXPECT_NE(at, nullptr);
        if (at != nullptr) std::memcpy(&descriptor, at, sizeof descriptor);
        return descriptor;
    }
};

TEST_P(OstraHmcModes, PagedSegmentPointsAtItsPages) {
    ASSERT_NO_FATAL_FAILURE(OpenIn(GetParam()));
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_PAGED_ONLY), OSTRA_SUCCESS);
    const ostra_hmc_sd_entry &segment = hw_->hmc.sd_table.sd_entry[0];
    ASSERT_EQ(segment.entry_type, OSTRA_SD_TYPE_PAGED);
    const ostra_hmc_pd_table &pages = segment.u.pd_table;
    EXPECT_EQ(Reg(0xC0100), static_cast<UINT32>(pages.pd_page_addr.pa) | 0x801);
    ASSERT_NE(pages.pd_entry, nullptr);
    EXPECT_EQ(Descriptor(pages.pd_page_addr.pa, 0), pages.pd_entry[0].bp.addr.pa | 1);
    EXPECT_EQ(Descriptor(pages.pd_page_addr.pa, 1), 0u);
    EXPECT_EQ(pages.ref_cnt, 1u);

    sim::register_write(kPort0, 0, 0xC0000, 0);
    ostra_hmc_lan_create_obj_info again{&hw_->hmc, OSTRA_HMC_LAN_TX, 0, 1, OSTRA_SD_TYPE_PAGED, 0};
    ASSERT_EQ(ostra_create_lan_hmc_object(hw_, &again), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(0xC0000), 0u);
    EXPECT_EQ(pages.pd_entry[0].bp.ref_cnt, 2u);
    ostra_hmc_lan_delete_obj_info drop{&hw_->hmc, OSTRA_HMC_LAN_TX, 0, 1};
    ASSERT_EQ(ostra_delete_lan_hmc_object(hw_, &drop), OSTRA_SUCCESS);
    EXPECT_TRUE(segment.valid);

    const UINT64 page = pages.pd_entry[0].bp.addr.pa;
    const UINT64 table = pages.pd_page_addr.pa;
    // The last page of the segment going clears its descriptor in the page the device reads.
    ASSERT_EQ(ostra_remove_pd_bp(hw_, &hw_->hmc, 0), OSTRA_SUCCESS);
    EXPECT_EQ(Descriptor(table, 0), 0u);
    EXPECT_FALSE(sim::dma_allocated(page, 4096));
    ASSERT_EQ(ostra_shutdown_lan_hmc(hw_), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(0xC0100), 0x800u);
    EXPECT_FALSE(sim::dma_allocated(table, 4096));
}

INSTANTIATE_TEST_SUITE_P(Modes, OstraHmcModes, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

// Bad requests: more queues than the cache holds (the objects partly filled), indexes and counts beyond the object,
// an unknown model; a retried sizing reuses its object array.
TEST_F(OstraHmc, RequestsBeyondTheCacheAreRefused) {
    Open("\"hmc_max_queues\": 2");
    EXPECT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_ERR_INVALID_HMC_OBJ_COUNT);
    EXPECT_EQ(hw_->hmc.hmc_obj[OSTRA_HMC_LAN_TX].max_cnt, 2u);
    EXPECT_EQ(hw_->hmc.sd_table.sd_entry, nullptr);
    const ostra_hmc_obj_info *objects = hw_->hmc.hmc_obj;
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 2, 1, 0, 0), OSTRA_SUCCESS);
    EXPECT_EQ(hw_->hmc.hmc_obj, objects);
    EXPECT_EQ(hw_->hmc.hmc_obj[OSTRA_HMC_LAN_FULL].cnt, 3u);

    struct Case {
        UINT32 start, count;
        INT32 status;
    };
    for (const Case &c : {Case{2, 1, OSTRA_ERR_INVALID_HMC_OBJ_INDEX}, Case{1, 2, OSTRA_ERR_INVALID_HMC_OBJ_COUNT}}) {
        ostra_hmc_lan_create_obj_info create{&hw_->hmc, OSTRA_HMC_LAN_TX, c.start, c.count, OSTRA_SD_TYPE_DIRECT, 0};
        EXPECT_EQ(ostra_create_lan_hmc_object(hw_, &create), c.status);
        ostra_hmc_lan_delete_obj_info drop{&hw_->hmc, OSTRA_HMC_LAN_TX, c.start, c.count};
        EXPECT_EQ(ostra_delete_lan_hmc_object(hw_, &drop), c.status);
    }
    EXPECT_EQ(ostra_create_lan_hmc_object(hw_, nullptr), OSTRA_ERR_BAD_PTR);
    EXPECT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_UNKNOWN), OSTRA_ERR_INVALID_SD_TYPE);
    EXPECT_EQ(hw_->hmc.sd_table.ref_cnt, 0u);
}

// ---- Queue enable and disable -------------------------------------------------------------------------------

// The enabled status follows the request; transmit queues go through the pre-disable register (set-disable before
// the request is dropped, clear-disable before it is raised); a queue already in the asked state is left alone.
TEST_F(OstraHmc, QueuesFollowTheirEnableRegisters) {
    Open();
    GiveContexts({1, 2});
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 1, TRUE));
    ASSERT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x100004) & 0x5, 0x5u);
    EXPECT_EQ(Reg(0xE6500), 0x80000001u);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 1, TRUE));
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 1, FALSE));
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
    EXPECT_EQ(sim::now_ns(), before);  // already enabled: no wait

    ASSERT_EQ(_VekOstraDisableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x100004) & 0x5, 0u);
    EXPECT_EQ(Reg(0xE6500) & 0x400007FFu, 0x40000001u);  // the other bits of the register kept
    const uint64_t disabled = sim::now_ns();
    EXPECT_EQ(_VekOstraDisableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
    EXPECT_EQ(sim::now_ns(), disabled);

    ASSERT_EQ(_VekOstraEnableQueue(handle_, 2, VEK_RX_QUEUE), VEK_SUCCESS);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 2, FALSE));
    EXPECT_EQ(Reg(0xE6500), 0xC0000001u);  // receive queues leave the pre-disable register alone
    ASSERT_EQ(_VekOstraDisableRxQueue(handle_, 2), VEK_SUCCESS);
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 2, FALSE));
}

// A queue whose status never follows: 0xC5DA1005 / 0xC5DA1004 after 100 ms of polling (and the disable's 50 ms).
TEST_F(OstraHmc, StuckQueuesFailAfterAHundredMilliseconds) {
    struct Case {
        const char *fault;
        bool enable;
        VEK_STATUS status;
        uint64_t at_least_ms;
    };
    for (const Case &c : {Case{"queue_enable_stuck", true, VEK_FAILED_TO_ENABLE_QUEUE, 105},
                          Case{"queue_disable_stuck", false, VEK_FAILED_TO_DISABLE_QUEUE, 175}}) {
        SCOPED_TRACE(c.fault);
        TearDown();
        Open(std::string("\"") + c.fault + "\": true");
        GiveContexts({0});
        if (!c.enable) {
            ASSERT_EQ(_VekOstraEnableQueue(handle_, 0, VEK_TX_QUEUE), VEK_SUCCESS);
        }
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(c.enable ? _VekOstraEnableQueue(handle_, 0, VEK_TX_QUEUE) : _VekOstraDisableQueue(handle_, 0, VEK_TX_QUEUE),
                  c.status);
        EXPECT_GE(sim::now_ns() - start, c.at_least_ms * 1'000'000);
        EXPECT_LT(sim::now_ns() - start, (c.at_least_ms + 10) * 1'000'000);
    }
}

// The queue calls through the core: counts and current queues of the record, control records copied, the
// allocation amounts of a queue without a ring, the resource methods each direction takes.
TEST_F(OstraHmc, QueueCallsAnswerFromTheInterfaceRecord) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    EXPECT_EQ(VekGetTxQueueCount(handle_), iface->NumberOfTxQueues);
    EXPECT_EQ(VekGetRxQueueCount(handle_), iface->NumberOfRxQueues);
    ASSERT_GE(iface->NumberOfTxQueues, 2u);
    iface->CurrentTxQueue = 1;
    EXPECT_EQ(VekGetCurrentTxQueue(handle_), 1u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle_), 0u);

    UINT32 count = 99;
    EXPECT_EQ(VekGetTxResourceAllocationAmount(handle_, &count), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(count, 0u);
    iface->TxControl[1].TxDescPhysical = 0x1000;
    iface->TxControl[1].TxDescCount = 40;
    EXPECT_EQ(VekGetTxResourceAllocationAmount(handle_, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 40u);
    OSTRA_TX_CONTROL_STRUCT copy{};
    EXPECT_EQ(VekGetTxControlStructure(handle_, &copy), VEK_SUCCESS);
    EXPECT_EQ(copy.TxDescCount, 40u);
    EXPECT_EQ(_VekOstraGetTxControlStructureForQueue(handle_, iface->NumberOfTxQueues, &copy), 1u);
    iface->TxControl[1] = {};

    struct Case {
        VEK_RESOURCE_METHOD method;
        BOOLEAN transmit;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{VEK_RESOURCE_HEAD_WRITEBACK, TRUE, VEK_SUCCESS}, Case{VEK_RESOURCE_WRITEBACK, FALSE, VEK_SUCCESS},
                          Case{VEK_RESOURCE_HEAD_WRITEBACK, FALSE, 1}, Case{VEK_RESOURCE_HEAD_TAIL_MATH, TRUE, 1}}) {
        handle_->TxResourceMethod = handle_->RxResourceMethod = VEK_RESOURCE_DEFAULT;
        EXPECT_EQ(VekSetResourceCalculationMethod(handle_, c.method, c.transmit), c.status);
        const VEK_RESOURCE_METHOD stored = c.transmit ? handle_->TxResourceMethod : handle_->RxResourceMethod;
        EXPECT_EQ(stored, c.status == VEK_SUCCESS ? c.method : VEK_RESOURCE_DEFAULT);
    }
    EXPECT_EQ(VekGetSupportedResourceMethods(handle_, TRUE), 5u);
    EXPECT_EQ(VekGetSupportedResourceMethods(handle_, FALSE), 1u);
}

// ---- Rings and buffers of one queue ---------------------------------------------------------------------------------

// Ring sizes from the amount (transmit: multiples of 8; receive: as asked up to 32, then multiples of 32), rings the
// context cannot describe refused before anything is allocated, an enabled queue kept, a release leaving no DMA.
TEST_F(OstraHmc, QueueRingsAreSizedAllocatedAndReleased) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    OSTRA_TX_CONTROL_STRUCT &tx = iface->TxControl[1];
    OSTRA_RX_CONTROL_STRUCT &rx = iface->RxControl[1];
    struct Case {
        UINT32 amount;
        VEK_STATUS status;
        UINT32 tx_count, rx_count;
    };
    for (const Case &c : {Case{0, VEK_SUCCESS, 64, 64}, Case{0xFFFFFFFF, VEK_SUCCESS, 64, 64}, Case{5, VEK_SUCCESS, 8, 5},
                          Case{33, VEK_SUCCESS, 40, 64}, Case{8192, VEK_RESOURCE_ALLOCATION_FAILED, 0, 0}}) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(_VekOstraAllocateTransmitResourcesPerQueue(handle_, c.amount, nullptr, 1), c.status);
        EXPECT_EQ(_VekOstraAllocateReceiveResourcesPerQueue(handle_, c.amount, nullptr, 1), c.status);
        EXPECT_EQ(tx.TxDescCount, c.tx_count);
        if (c.status != VEK_SUCCESS) {
            EXPECT_EQ(tx.TxDescVirtual, nullptr);
            EXPECT_EQ(tx.TxHeadVirtual, nullptr);
            EXPECT_EQ(rx.RxDescVirtual, nullptr);
            EXPECT_EQ(rx.RxBuffersVirtual, nullptr);
            continue;
        }
        EXPECT_EQ(rx.RxDescCount, c.rx_count);
        EXPECT_EQ(rx.RxNumBuffers, c.rx_count);
        EXPECT_TRUE(sim::dma_allocated(tx.TxDescPhysical, c.tx_count * 16));
        EXPECT_TRUE(sim::dma_allocated(tx.TxHeadPhysical, 4));
        EXPECT_TRUE(sim::dma_allocated(rx.RxDescPhysical, c.rx_count * 16));
        std::vector<UINT64> buffers(rx.RxBuffersPhysical, rx.RxBuffersPhysical + rx.RxNumBuffers);
        for (const UINT64 buffer : buffers) EXPECT_TRUE(sim::dma_allocated(buffer, 0x3000));
        const UINT64 ring = tx.TxDescPhysical, head = tx.TxHeadPhysical, rx_ring = rx.RxDescPhysical;

        // An enabled queue keeps everything.
        GiveContexts({1});
        ASSERT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_RX_QUEUE), VEK_SUCCESS);
        EXPECT_EQ(_VekOstraFreeTransmitResourcesPerQueue(handle_, 1), VEK_FAILED_TO_DISABLE_QUEUE);
        EXPECT_EQ(_VekOstraFreeReceiveResourcesPerQueue(handle_, 1), VEK_FAILED_TO_DISABLE_QUEUE);
        EXPECT_TRUE(sim::dma_allocated(ring, c.tx_count * 16));
        EXPECT_TRUE(sim::dma_allocated(rx_ring, c.rx_count * 16));
        ASSERT_EQ(_VekOstraDisableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraDisableRxQueue(handle_, 1), VEK_SUCCESS);

        EXPECT_EQ(_VekOstraFreeTransmitResourcesPerQueue(handle_, 1), VEK_SUCCESS);
        EXPECT_EQ(_VekOstraFreeReceiveResourcesPerQueue(handle_, 1), VEK_SUCCESS);
        EXPECT_FALSE(sim::dma_allocated(ring, 16));
        EXPECT_FALSE(sim::dma_allocated(head, 4));
        EXPECT_FALSE(sim::dma_allocated(rx_ring, 16));
        for (const UINT64 buffer : buffers) EXPECT_FALSE(sim::dma_allocated(buffer, 0x3000));
        EXPECT_EQ(tx.TxDescVirtual, nullptr);
        EXPECT_EQ(tx.BufferIndex, nullptr);
        EXPECT_EQ(rx.RxBuffersVirtual, nullptr);
        EXPECT_EQ(rx.RxNumBuffers, 0u);
    }
}

// Adapter-wide: the pool (64 buffers) and queue 0's rings; an enabled transmit queue is disabled and released with
// the pool, but one that will not disable keeps its ring and the pool (0xC5DA1004).
TEST_F(OstraHmc, AdapterWideResourcesKeepThePoolUnderAStuckQueue) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck);
        TearDown();
        Open(stuck ? "\"queue_disable_stuck\": true" : "");
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
        ASSERT_EQ(_VekOstraAllocateTransmitResources(handle_, 0xFFFFFFFF, nullptr), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraAllocateReceiveResources(handle_, 0xFFFFFFFF, nullptr), VEK_SUCCESS);
        EXPECT_EQ(handle_->TxControl.Count, 64u);
        EXPECT_EQ(iface->TxControl[0].TxDescCount, 64u);
        EXPECT_EQ(iface->RxControl[0].RxDescCount, 64u);
        EXPECT_EQ(iface->TxControl[1].TxDescVirtual, nullptr);
        const UINT64 ring = iface->TxControl[0].TxDescPhysical;

        GiveContexts({0});
        ASSERT_EQ(_VekOstraEnableQueue(handle_, 0, VEK_TX_QUEUE), VEK_SUCCESS);
        EXPECT_EQ(_VekOstraFreeTransmitResources(handle_), stuck ? VEK_FAILED_TO_DISABLE_QUEUE : VEK_SUCCESS);
        EXPECT_EQ(handle_->TxControl.Count, stuck ? 64u : 0u);
        EXPECT_EQ(sim::dma_allocated(ring, 64 * 16), stuck);
        EXPECT_EQ(_VekOstraFreeReceiveResources(handle_), VEK_SUCCESS);
        EXPECT_EQ(iface->RxControl[0].RxDescVirtual, nullptr);
        if (stuck) {
            // The queue lets go at last (its register written clear): the next release frees the rest.
            sim::register_write(kPort0, 0, 0x100000, 0);
            EXPECT_EQ(_VekOstraFreeTransmitResources(handle_), VEK_SUCCESS);
            EXPECT_FALSE(sim::dma_allocated(ring, 64 * 16));
            EXPECT_EQ(handle_->TxControl.Count, 0u);
        }
    }
}

// Set-up through the contexts: queue 0's rings in the cache (64 and 64 descriptors), enabled, the receive tail
// 63; a fresh current queue gets its ring, context and enable; 32-byte receive descriptors halve the receive ring;
// a context that cannot be written leaves the queue disabled.
TEST_F(OstraHmc, RingsAreSetUpThroughTheContexts) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    // Before the cache exists no context can be written: the receive queue stays disabled.
    ASSERT_EQ(_VekOstraAllocateTransmitResources(handle_, 0xFFFFFFFF, nullptr), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraAllocateReceiveResources(handle_, 0xFFFFFFFF, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraSetupReceiveStructuresPerQueue(handle_, 0), VEK_CONFIGURATION_FAILED);
    EXPECT_EQ(_VekOstraSetupTransmitStructuresPerQueue(handle_, &iface->TxControl[0], 0), VEK_CONFIGURATION_FAILED);
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 0, TRUE));

    ASSERT_EQ(ostra_init_lan_hmc(hw_, iface->NumberOfTxQueues, iface->NumberOfRxQueues, 0, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_DIRECT_PREFERRED), OSTRA_SUCCESS);
    ASSERT_EQ(_VekOstraSetupTxRxResources(handle_), VEK_SUCCESS);
    const OSTRA_TX_CONTROL_STRUCT &tx0 = iface->TxControl[0];
    OSTRA_RX_CONTROL_STRUCT &rx0 = iface->RxControl[0];
    ostra_hmc_obj_txq tx{};
    ostra_hmc_obj_rxq rx{};
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 0, &tx), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 0, &rx), OSTRA_SUCCESS);
    EXPECT_EQ(tx.base, tx0.TxDescPhysical >> 7);
    EXPECT_EQ(tx.qlen, 64);
    EXPECT_EQ(tx.new_context, 1);
    EXPECT_EQ(tx.head_wb_ena, 0);
    EXPECT_EQ(rx.base, rx0.RxDescPhysical >> 7);
    EXPECT_EQ(rx.qlen, 64);
    EXPECT_EQ(rx.dbuff, 96);
    EXPECT_EQ(rx.crcstrip, 1);
    EXPECT_EQ(rx.dsize, 0);
    EXPECT_EQ(rx.rxmax, OSTRA_HMC_RXQ_RXMAX_LIMIT);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, TRUE));
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
    EXPECT_EQ(Reg(0x128000), 63u);
    EXPECT_EQ(Reg(0x104000), 4u * hw_->pf_id + 2);
    EXPECT_EQ(tx0.TxNumDescAvail, 64u);
    EXPECT_EQ(tx0.BufferIndex[63], 0xFFFFFFFFu);
    UINT64 first = 0;
    std::memcpy(&first, reinterpret_cast<UINT8 *>(rx0.RxDescVirtual) + 16, 8);
    EXPECT_EQ(first, rx0.RxBuffersPhysical[1]);
    // Queues without a ring are passed over.
    EXPECT_EQ(iface->TxControl[1].TxDescVirtual, nullptr);
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 1, TRUE));

    // A fresh current queue: its ring, context and enable; a queue beyond the count changes nothing.
    ASSERT_EQ(_VekOstraSetCurrentTxQueue(handle_, 3), VEK_SUCCESS);
    EXPECT_EQ(iface->CurrentTxQueue, 3u);
    EXPECT_EQ(iface->TxControl[3].TxDescCount, 64u);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 3, TRUE));
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 3, &tx), OSTRA_SUCCESS);
    EXPECT_EQ(tx.base, iface->TxControl[3].TxDescPhysical >> 7);
    EXPECT_EQ(_VekOstraSetCurrentTxQueue(handle_, iface->NumberOfTxQueues), static_cast<VEK_STATUS>(1));
    EXPECT_EQ(iface->CurrentTxQueue, 3u);

    // 32-byte receive descriptors: 32 of them, tail 31, descriptor 1 on buffer 2.
    EXPECT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(2)), static_cast<VEK_STATUS>(1));
    ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(1)), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(_VekOstraGetRxDescriptorType(handle_)), 1u);
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 0, &rx), OSTRA_SUCCESS);
    EXPECT_EQ(rx.qlen, 32);
    EXPECT_EQ(rx.dsize, 1);
    EXPECT_EQ(Reg(0x128000), 31u);
    std::memcpy(&first, reinterpret_cast<UINT8 *>(rx0.RxDescVirtual) + 32, 8);
    EXPECT_EQ(first, rx0.RxBuffersPhysical[2]);
    ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(0)), VEK_SUCCESS);

    // Moving receive buffers: equal counts only; what the destination held and the source's ring are freed.
    ASSERT_EQ(_VekOstraSetCurrentRxQueue(handle_, 1), VEK_SUCCESS);
    OSTRA_RX_CONTROL_STRUCT &rx1 = iface->RxControl[1];
    const UINT64 old_buffer = rx1.RxBuffersPhysical[0], moved_buffer = rx0.RxBuffersPhysical[0];
    const UINT64 source_ring = rx0.RxDescPhysical;
    ASSERT_EQ(_VekOstraAllocateReceiveResourcesPerQueue(handle_, 5, nullptr, 2), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraMoveAndSetupRxResourcesToQueue(handle_, 2, 1), VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(iface->RxControl[2].RxDescVirtual, nullptr);
    EXPECT_TRUE(sim::dma_allocated(old_buffer, 0x3000));
    EXPECT_EQ(_VekOstraMoveAndSetupRxResourcesToQueue(handle_, iface->NumberOfRxQueues, 0), VEK_RESOURCE_ALLOCATION_FAILED);
    ASSERT_EQ(_VekOstraMoveAndSetupRxResourcesToQueue(handle_, 1, 0), VEK_SUCCESS);
    EXPECT_EQ(iface->CurrentRxQueue, 1u);
    EXPECT_EQ(rx1.RxBuffersPhysical[0], moved_buffer);
    EXPECT_FALSE(sim::dma_allocated(old_buffer, 0x3000));
    EXPECT_FALSE(sim::dma_allocated(source_ring, 16));
    EXPECT_EQ(rx0.RxDescVirtual, nullptr);
    EXPECT_EQ(rx0.RxBuffersVirtual, nullptr);
    EXPECT_FALSE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 1, FALSE));

    EXPECT_EQ(_VekOstraFreeTransmitResources(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraFreeReceiveResources(handle_), VEK_SUCCESS);
    EXPECT_FALSE(sim::dma_allocated(moved_buffer, 0x3000));
}

// ---- Start, stop and reset -----------------------------------------------------------------------------------------

// Start: queue 0's rings in the cache and enabled, the receive tail 63, the link list ended by 0x7FF; a second start
// changes nothing; stop clears the cache; release with the transmit/receive flag frees every ring and the pool.
TEST_F(OstraHmc, StartStopAndReleaseLeaveNothingBehind) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    EXPECT_FALSE(hw_->adapter_stopped);
    ostra_hmc_obj_txq tx{};
    ostra_hmc_obj_rxq rx{};
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 0, &tx), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 0, &rx), OSTRA_SUCCESS);
    EXPECT_EQ(tx.qlen, 64);
    EXPECT_EQ(tx.base, iface->TxControl[0].TxDescPhysical >> 7);
    EXPECT_EQ(rx.qlen, 64);
    EXPECT_EQ(rx.base, iface->RxControl[0].RxDescPhysical >> 7);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, TRUE));
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
    EXPECT_EQ(Reg(0x128000), 63u);
    EXPECT_EQ(Reg(0x3A000), (iface->MsixIndex & 0x7FF) | 0x40001800u | 1u << 16);
    ASSERT_GE(iface->MsixIndex, 1u);
    EXPECT_EQ(Reg(0x34800 + 4 * (iface->MsixIndex - 1)), 3u);
    EXPECT_EQ(Reg(0x35000 + 4 * (iface->MsixIndex - 1)), 0u);
    EXPECT_EQ(handle_->TxControl.Count, 64u);
    const UINT64 segment = hw_->hmc.sd_table.sd_entry[0].u.bp.addr.pa;
    EXPECT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    EXPECT_EQ(iface->TxControl[0].TxDescPhysical >> 7, tx.base);

    // A fresh current queue: ring, context, enable.
    ASSERT_EQ(VekSetCurrentTxQueue(handle_, 3), VEK_SUCCESS);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 3, TRUE));
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 3, &tx), OSTRA_SUCCESS);
    EXPECT_EQ(tx.qlen, 64);

    ASSERT_EQ(VekStopAdapter(handle_), VEK_SUCCESS);
    EXPECT_TRUE(hw_->adapter_stopped);
    EXPECT_EQ(hw_->hmc.hmc_obj, nullptr);
    EXPECT_FALSE(sim::dma_allocated(segment, 16));
    EXPECT_EQ(Reg(0xC0100), 0x802u);

    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    // The admin queue's memory goes with the rings, buffers and pool: not one block is left.
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

// A cache smaller than the queues asked (0xC5DA0A02) or a queue that will not enable (0xC5DA1005): the start
// fails, stays stopped and gives back its rings, buffers, pool and cache; a retry fails the same way.
TEST_F(OstraHmc, StartThatFailsGivesBackWhatItSetUp) {
    struct Case {
        const char *faults;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{"\"hmc_max_queues\": 2", VEK_ADMIN_QUEUE_COMMAND_FAILED},
                          Case{"\"queue_enable_stuck\": true", VEK_FAILED_TO_ENABLE_QUEUE}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Open(c.faults);
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
        const size_t blocks_before = sim::dma_arena().blocks;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(VekStartAdapter(handle_), c.status);
            EXPECT_EQ(hw_->hmc.hmc_obj, nullptr);
            EXPECT_TRUE(hw_->adapter_stopped);
            EXPECT_EQ(iface->TxControl[0].TxDescVirtual, nullptr);
            EXPECT_EQ(iface->RxControl[0].RxDescVirtual, nullptr);
            EXPECT_EQ(handle_->TxControl.Count, 0u);
            EXPECT_EQ(sim::dma_arena().blocks, blocks_before);
        }
    }
}

// Started with init flag 0x01000000: the VSI loops back (switch_id bit 14, security flag bit 0) and takes every
// unicast, multicast and broadcast frame; stop turns the three promiscuous modes off again.
TEST_F(OstraHmc, LoopbackFlagPutsTheVsiIntoLoopbackAndPromiscuousMode) {
    Open("", "0x5C28", 0xF1000000);
    const UINT16 seid = static_cast<UINT16>(_VekOstraInterface(handle_)->VsiSeid);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(seid);
    ASSERT_NE(vsi, nullptr);
    UINT16 switch_id = 0;
    std::memcpy(&switch_id, vsi->info.data() + offsetof(ostra_aqc_vsi_properties_data, switch_id), sizeof switch_id);
    EXPECT_EQ(switch_id & 0x4000, 0x4000);
    EXPECT_EQ(vsi->info[offsetof(ostra_aqc_vsi_properties_data, sec_flags)] & 1, 1);
    EXPECT_EQ(vsi->promiscuous & 0x7, 0x7);
    ASSERT_EQ(VekStopAdapter(handle_), VEK_SUCCESS);
    vsi = sim::m502_switch(kPort0).find_vsi(seid);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->promiscuous & 0x7, 0);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The reset cycle: a PF reset brings the adapter back started with queue 0 in the cache.
TEST_F(OstraHmc, ResetRestartsTheAdapter) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekSetCurrentTxQueue(handle_, 2), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    const std::vector<std::string> log = sim::m502_log(kPort0);
    EXPECT_NE(std::find(log.begin(), log.end(), "pf0 pf reset"), log.end()) << ::testing::PrintToString(log);
    EXPECT_FALSE(hw_->adapter_stopped);
    EXPECT_EQ(iface->CurrentTxQueue, 0u);
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, TRUE));
    EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
    EXPECT_EQ(iface->VebCtx.seid, 0);
    // A vector index that wrapped below the port's first vector: the queue list is still written, the vector's own
    // registers are left alone.
    const UINT32 cause = Reg(0x34800);
    iface->MsixIndex = 0xFFFFFFFF;
    ASSERT_EQ(VekStopAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x3A000), 0x7FFu | 0x40001800u | 1u << 16);
    EXPECT_EQ(Reg(0x34800), cause);
    // A kind the controller does not have: 1.
    EXPECT_EQ(_VekOstraResetAdapterEx(handle_, static_cast<VEK_OSTRA_RESET_TYPE>(9)), static_cast<VEK_STATUS>(1));
}

// A partitioned variant whose device capabilities report an open alternate-RAM configuration closes it at bring-up
// and reads them again; another id leaves it alone. A close whose global reset fails returns that failure.
TEST_F(OstraHmc, PartitionedVariantClosesTheAlternateRamAtBringUp) {
    struct Case {
        const char *device;
        bool closed;
    };
    for (const Case &c : {Case{"0x5C2C", true}, Case{"0x5C2D", true}, Case{"0x5C28", false}}) {
        SCOPED_TRACE(c.device);
        TearDown();
        Open("\"altram_pending\": true", c.device);
        const std::vector<std::string> log = sim::m502_log(kPort0);
        const bool written = std::any_of(log.begin(), log.end(), [](const std::string &line) {
            return line.find("alternate write done") != std::string::npos;
        });
        EXPECT_EQ(written, c.closed) << ::testing::PrintToString(log);
        EXPECT_EQ(hw_->dev_caps.skiv10_status & 1, c.closed ? 0u : 1u);
        EXPECT_EQ(hw_->dev_caps.skiv10_mode, 1u);
    }
    TearDown();
    Open("\"altram_reset_needed\": true, \"global_reset_polls\": 100000");
    EXPECT_EQ(_VekOstraCloseAltRamConfiguration(handle_), VEK_ADAPTER_RESET_FAILED);
}

bool Names(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(), [&text](const std::string &line) { return line.find(text) != std::string::npos; });
}

// ---- Reset waits ----------------------------------------------------------------------------------------------------

// The EMP reset wait: the reset delay (0x8: 800 ms), the status polled 100 ms apart (50 reads), the firmware's
// done flags 10 ms apart (200 reads).
TEST_F(OstraHmc, EmpResetWaitFollowsStatusAndFirmware) {
    struct Case {
        const char *faults;
        VEK_STATUS status;
        uint64_t at_least_ms, below_ms;
    };
    for (const Case &c : {Case{"", VEK_SUCCESS, 800, 801}, Case{"\"global_reset_polls\": 1000", VEK_TIMEOUT_ERROR, 5700, 5800},
                          Case{"\"firmware_not_ready\": true", VEK_TIMEOUT_ERROR, 2800, 2801}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Open(c.faults);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(_VekOstraWaitForResetCompletion(handle_), c.status);
        const uint64_t spent_ms = (sim::now_ns() - start) / 1'000'000;
        EXPECT_GE(spent_ms, c.at_least_ms);
        EXPECT_LT(spent_ms, c.below_ms);
    }
}

// An EMP reset triggered on the card: the wait follows its busy status and the firmware's done flags; with the
// firmware not coming back after it (0xB6008 stays clear) the wait ends in 0xC5DA0004 after its 200 polls.
TEST_F(OstraHmc, EmpResetWaitFollowsTheTriggeredReset) {
    struct Case {
        const char *faults;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{"", VEK_SUCCESS}, Case{"\"fw_not_ready_after_empr\": true", VEK_TIMEOUT_ERROR}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Open(c.faults);
        sim::register_write(kPort0, 0, 0xB8190, 4);
        EXPECT_EQ(Reg(0xB6008) & 0x18, 0u);
        EXPECT_EQ(_VekOstraWaitForResetCompletion(handle_), c.status);
        EXPECT_EQ(sim::register_read(kPort0, 0, 0xB8188) & 0x3, 0u);
        EXPECT_EQ(Reg(0xB6008) & 0x18, c.status == VEK_SUCCESS ? 0x18u : 0u);
        EXPECT_TRUE(Names(sim::m502_log(kPort0), "emp reset")) << ::testing::PrintToString(sim::m502_log(kPort0));
    }
}

// One reset kind: core and EMP through the trigger register, busy for the reset delay (0x8: 800 ms) and a 2.5 s settle,
// global with a status that stays busy failing after 600 polls, PF through the shared code (failing when its bit never clears), VF and unknown kinds.
TEST_F(OstraHmc, ResetKindsTriggerAndWait) {
    struct Case {
        const char *faults;
        VEK_OSTRA_RESET_TYPE type;
        VEK_STATUS status;
        const char *logged;  // a line of the card's log, or ""
        uint64_t at_least_ms, below_ms;
    };
    for (const Case &c : {Case{"", VEK_OSTRA_RESET_TYPE_CORER, VEK_SUCCESS, "core reset", 3300, 3301},
                          Case{"\"global_reset_polls\": 100000", VEK_OSTRA_RESET_TYPE_GLOBR, VEK_ADAPTER_RESET_FAILED,
                               "global reset", 59900, 59901},
                          Case{"\"reset_stuck\": true", VEK_OSTRA_RESET_TYPE_CORER, VEK_ADAPTER_RESET_FAILED, "core reset",
                               59900, 59901},
                          Case{"", VEK_OSTRA_RESET_TYPE_EMPR, VEK_SUCCESS, "emp reset", 3300, 3301},
                          Case{"\"reset_stuck\": true", VEK_OSTRA_RESET_TYPE_EMPR, VEK_ADAPTER_RESET_FAILED, "emp reset",
                               59900, 59901},
                          Case{"", VEK_OSTRA_RESET_TYPE_PFR, VEK_SUCCESS, "pf0 pf reset", 0, 1000},
                          Case{"\"pf_reset_stuck\": true", VEK_OSTRA_RESET_TYPE_PFR, VEK_ADAPTER_RESET_FAILED,
                               "pf0 pf reset", 0, 100000},
                          Case{"", VEK_OSTRA_RESET_TYPE_VFR, VEK_NOT_IMPLEMENTED, "", 0, 1},
                          Case{"", static_cast<VEK_OSTRA_RESET_TYPE>(9), 1, "", 0, 1}}) {
        SCOPED_TRACE(std::string(c.faults) + " kind " + std::to_string(c.type));
        TearDown();
        Open(c.faults);
        sim::m502_clear_log(kPort0);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(_VekOstraResetAdapterHw(handle_, c.type), c.status);
        const uint64_t spent_ms = (sim::now_ns() - start) / 1'000'000;
        EXPECT_GE(spent_ms, c.at_least_ms);
        EXPECT_LT(spent_ms, c.below_ms);
        const std::vector<std::string> log = sim::m502_log(kPort0);
        if (*c.logged != 0) EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end()) << ::testing::PrintToString(log);
        else EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
    }
}

// ---- The card's view: contexts decoded from the cache, its checks ---------------------------------------------------

// Started: the card finds every segment valid where the cache put it and walks to both queue-0 contexts (64 and 64
// descriptors, base, buffer size, maximum frame, CRC strip, no head write-back), the queues enabled, the receive
// tail 63; a fresh current transmit queue and 32-byte receive descriptors reach the card too; stop leaves no
// segment valid; nothing the driver did broke a rule of the card.
TEST_F(OstraHmc, TheCardFindsTheStartedQueuesInItsCache) {
    Open();
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    const std::map<uint32_t, sim::HostMemoryCache::Segment> segments = sim::m502_hmc_segments(kPort0);
    ASSERT_EQ(segments.size(), hw_->hmc.sd_table.sd_cnt);
    for (const auto &[index, segment] : segments) {
        EXPECT_TRUE(segment.valid) << index;
        EXPECT_TRUE(segment.direct) << index;
        EXPECT_EQ(segment.address, hw_->hmc.sd_table.sd_entry[index].u.bp.addr.pa) << index;
    }
    std::string why;
    std::optional<sim::HostMemoryCache::Context> tx = sim::m502_queue_context(kPort0, true, 0, &why);
    ASSERT_TRUE(tx.has_value()) << why;
    EXPECT_EQ(tx->at("base"), iface->TxControl[0].TxDescPhysical >> 7);
    EXPECT_EQ(tx->at("qlen"), 64u);
    EXPECT_EQ(tx->at("new_context"), 1u);
    EXPECT_EQ(tx->at("head_wb_ena"), 0u);
    std::optional<sim::HostMemoryCache::Context> rx = sim::m502_queue_context(kPort0, false, 0, &why);
    ASSERT_TRUE(rx.has_value()) << why;
    EXPECT_EQ(rx->at("base"), iface->RxControl[0].RxDescPhysical >> 7);
    EXPECT_EQ(rx->at("qlen"), 64u);
    EXPECT_EQ(rx->at("dbuff"), 96u);
    EXPECT_EQ(rx->at("rxmax"), OSTRA_HMC_RXQ_RXMAX_LIMIT);
    EXPECT_EQ(rx->at("crcstrip"), 1u);
    EXPECT_EQ(rx->at("dsize"), 0u);
    EXPECT_EQ(Reg(0x100000) & 0x5, 0x5u);
    EXPECT_EQ(Reg(0x120000) & 0x5, 0x5u);
    EXPECT_EQ(Reg(0x128000), 63u);

    ASSERT_EQ(VekSetCurrentTxQueue(handle_, 3), VEK_SUCCESS);
    tx = sim::m502_queue_context(kPort0, true, 3, &why);
    ASSERT_TRUE(tx.has_value()) << why;
    EXPECT_EQ(tx->at("base"), iface->TxControl[3].TxDescPhysical >> 7);
    EXPECT_EQ(tx->at("qlen"), 64u);
    EXPECT_EQ(Reg(0x10000C) & 0x5, 0x5u);

    ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(1)), VEK_SUCCESS);
    rx = sim::m502_queue_context(kPort0, false, 0, &why);
    ASSERT_TRUE(rx.has_value()) << why;
    EXPECT_EQ(rx->at("qlen"), 32u);
    EXPECT_EQ(rx->at("dsize"), 1u);
    EXPECT_EQ(Reg(0x120000) & 0x5, 0x5u);
    // The running queue was stopped before its context changed: the card took the new one at the enable.
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(0)), VEK_SUCCESS);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));

    ASSERT_EQ(VekStopAdapter(handle_), VEK_SUCCESS);
    for (const auto &[index, segment] : sim::m502_hmc_segments(kPort0)) EXPECT_FALSE(segment.valid) << index;
    EXPECT_FALSE(sim::m502_queue_context(kPort0, true, 0, &why).has_value());
    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The card enables no queue whose context is missing, empty or names a ring outside DMA memory (the last a driver
// fault), nor a transmit queue still pre-disabled; the library's enable gives 0xC5DA1005.
TEST_F(OstraHmc, TheCardEnablesOnlyQueuesWithAWholeContext) {
    struct Case {
        const char *what;
        UINT64 base;  // 0: the spare ring
        UINT16 qlen;
        bool pre_disable;
        const char *logged;
        bool violation;
    };
    for (const Case &c : {Case{"no cache", 0, 64, false, "transmit queue 1 not enabled: queue 1 beyond the object count 0", false},
                          Case{"empty", 0, 0, false, "transmit queue 1 not enabled: qlen 0", false},
                          Case{"ring outside", 0x1000, 64, false, "transmit queue 1 ring 0x1000 outside DMA memory", true},
                          Case{"pre-disabled", 0, 64, true, "transmit queue 1 not enabled: pre-disabled", false}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        Open();
        if (std::string(c.what) != "no cache") {
            GiveContexts({1});
            ostra_hmc_obj_txq tx{};
            ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 1, &tx), OSTRA_SUCCESS);
            if (c.base != 0) tx.base = c.base >> 7;
            tx.qlen = c.qlen;
            ASSERT_EQ(ostra_set_lan_tx_queue_context(hw_, 1, &tx), OSTRA_SUCCESS);
        }
        if (c.pre_disable) {
            // The library's enable clears the pre-queue disable first: a request made under a set-disable stays down.
            sim::register_write(kPort0, 0, 0xE6500, 0x40000001);
            sim::register_write(kPort0, 0, 0x100004, 0x1);
            VekDelayMilliseconds(100);
        } else {
            EXPECT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_TX_QUEUE), VEK_FAILED_TO_ENABLE_QUEUE);
        }
        EXPECT_EQ(Reg(0x100004) & 0x4, 0u);
        EXPECT_TRUE(Names(sim::m502_log(kPort0), c.logged)) << ::testing::PrintToString(sim::m502_log(kPort0));
        EXPECT_EQ(!sim::m502_log_problems(kPort0).empty(), c.violation) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    }
}


// The card's checks of the driver: a context rewritten under its enabled queue, a ring freed under it, a valid
// segment programmed again, DMA memory freed under a valid segment, a segment outside DMA memory.
TEST_F(OstraHmc, TheCardNamesWhatBreaksItsRules) {
    Open();
    GiveContexts({1});  // spare rings: transmit first, receive second
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_TX_QUEUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraEnableQueue(handle_, 1, VEK_RX_QUEUE), VEK_SUCCESS);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));

    ostra_hmc_obj_txq tx{};
    ASSERT_EQ(ostra_get_lan_tx_queue_context(hw_, 1, &tx), OSTRA_SUCCESS);
    tx.qlen = 32;
    ASSERT_EQ(ostra_set_lan_tx_queue_context(hw_, 1, &tx), OSTRA_SUCCESS);
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "pf0 transmit queue 1 context written while the queue is enabled"));

    ostra_free_dma_mem(hw_, &spare_rings_[1]);
    spare_rings_.pop_back();
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "freed under enabled receive queue 1"));

    sim::register_write(kPort0, 0, 0xC0000, 0x80000000);  // the data registers still hold segment 0's
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "pf0 hmc segment 0 programmed again while valid"));

    const UINT64 spare = spare_rings_[0].pa;
    sim::register_write(kPort0, 0, 0xC0200, static_cast<UINT32>(spare >> 32));
    sim::register_write(kPort0, 0, 0xC0100, static_cast<UINT32>(spare) | 0x803);
    sim::register_write(kPort0, 0, 0xC0000, 0x80000001);
    ostra_free_dma_mem(hw_, &spare_rings_[0]);
    spare_rings_.clear();
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "freed under valid hmc segment 1"));
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "freed under enabled transmit queue 1"));

    sim::register_write(kPort0, 0, 0xC0200, 0);
    sim::register_write(kPort0, 0, 0xC0100, 0x1000 | 0x801);
    sim::register_write(kPort0, 0, 0xC0000, 0x80000002);
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "hmc segment 2 page descriptors 0x1000 outside DMA memory"));
}

// The ring engine finds each queue's ring where its context puts it: a transmit data descriptor written at the
// context's base leaves on the tail write (written back as type 0xF, the head in QTX_HEAD and, with head write-back,
// in the context's head word), loops back in the MAC and lands in the receive ring of receive queue 0's context,
// CRC stripped, its length from bit 38; with 32-byte receive descriptors the next frame takes the second one
// (buffer 2). A tail past the ring of a running queue breaks a rule.
TEST_F(OstraHmc, TheRingEngineFindsTheRingsInTheContexts) {
    Open(R"("switch_filters": false)");  // its frames go to a foreign address: the switch that filters nothing
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    ASSERT_EQ(_VekOstraSetResourceCalculationMethod(handle_, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);  // MAC loopback
    ostra_dma_mem data{};
    ASSERT_EQ(ostra_allocate_dma_mem(hw_, &data, ostra_mem_bp, 4096, 4096), OSTRA_SUCCESS);
    spare_rings_.push_back(data);
    auto *bytes = static_cast<UINT8 *>(data.va);
    const OSTRA_TX_CONTROL_STRUCT &tx = iface->TxControl[0];
    const OSTRA_RX_CONTROL_STRUCT &rx = iface->RxControl[0];
    auto *tx_ring = reinterpret_cast<UINT8 *>(tx.TxDescVirtual);
    auto *rx_ring = reinterpret_cast<UINT8 *>(rx.RxDescVirtual);
    auto send = [&](UINT32 slot, UINT32 length, UINT8 seed) {
        for (UINT32 i = 0; i < length; ++i) bytes[i] = static_cast<UINT8>(seed + i);
        const UINT64 q0 = data.pa, q1 = 0x70 | static_cast<UINT64>(length) << 34;  // end of packet, status, FCS
        std::memcpy(tx_ring + 16 * slot, &q0, 8);
        std::memcpy(tx_ring + 16 * slot + 8, &q1, 8);
        sim::register_write(kPort0, 0, 0x108000, slot + 1);
    };
    auto qword = [](const UINT8 *at) {
        UINT64 value = 0;
        std::memcpy(&value, at, 8);
        return value;
    };

    send(0, 100, 0x10);
    EXPECT_EQ(qword(tx_ring + 8) & 0xF, 0xFu);
    EXPECT_EQ(Reg(0xE4000), 1u);
    EXPECT_EQ(*static_cast<UINT32 *>(tx.TxHeadVirtual), 1u);
    UINT64 wb = qword(rx_ring + 8);
    EXPECT_EQ(wb & 0x3, 0x3u);  // done, end of packet
    EXPECT_EQ(wb >> 38, 100u);
    for (UINT32 i = 0; i < 100; ++i) ASSERT_EQ(rx.RxBuffersVirtual[0][i], static_cast<UINT8>(0x10 + i)) << i;

    ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(1)), VEK_SUCCESS);
    send(1, 60, 0x40);
    send(2, 70, 0x50);
    EXPECT_EQ(*static_cast<UINT32 *>(tx.TxHeadVirtual), 3u);
    EXPECT_EQ(qword(rx_ring + 8) >> 38, 60u);
    EXPECT_EQ(qword(rx_ring + 32 + 8) >> 38, 70u);
    EXPECT_EQ(qword(rx_ring + 32 + 8) & 0x3, 0x3u);
    EXPECT_EQ(rx.RxBuffersVirtual[2][0], 0x50);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));

    sim::register_write(kPort0, 0, 0x108000, 64);
    EXPECT_TRUE(Names(sim::m502_log_problems(kPort0), "tail 64 past the ring of transmit queue 0"));
}

// EMP, global and core resets through the trigger register: at once the card's cache, queues and interrupt link list are
// back to reset and its status busy (the firmware's done bits clear on a global reset); after the reset delay the
// status clears and the done bits return. The reset cycle waits for it, brings the admin queue back and starts
// again with queue 0 in the cache.
TEST_F(OstraHmc, GlobalAndCoreResetsClearTheCardAndRestart) {
    struct Case {
        VEK_OSTRA_RESET_TYPE type;
        UINT32 trigger;
        const char *logged;
    };
    for (const Case &c : {Case{VEK_OSTRA_RESET_TYPE_GLOBR, 2, "global reset"}, Case{VEK_OSTRA_RESET_TYPE_CORER, 1, "core reset"},
                          Case{VEK_OSTRA_RESET_TYPE_EMPR, 4, "emp reset"}}) {
        SCOPED_TRACE(c.logged);
        TearDown();
        Open();
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        ASSERT_EQ(VekSetCurrentTxQueue(handle_, 2), VEK_SUCCESS);
        EXPECT_EQ(Reg(0x100008) & 0x5, 0x5u);
        sim::m502_clear_log(kPort0);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(_VekOstraResetAdapterEx(handle_, c.type), VEK_SUCCESS);
        EXPECT_GE(sim::now_ns() - start, 3'300'000'000u);
        EXPECT_TRUE(Names(sim::m502_log(kPort0), c.logged)) << ::testing::PrintToString(sim::m502_log(kPort0));
        std::string why;
        EXPECT_TRUE(sim::m502_queue_context(kPort0, true, 0, &why).has_value()) << why;
        EXPECT_EQ(Reg(0x100000) & 0x5, 0x5u);
        EXPECT_EQ(Reg(0x120000) & 0x5, 0x5u);
        EXPECT_EQ(Reg(0xB6008) & 0x18, 0x18u);
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));

        // The trigger alone, under a started adapter.
        sim::register_write(kPort0, 0, 0xB8190, c.trigger);
        EXPECT_TRUE(sim::m502_hmc_segments(kPort0).empty());
        EXPECT_EQ(Reg(0x100000), 0x1u);
        EXPECT_EQ(Reg(0x3A000), 0x1u);
        EXPECT_NE(sim::register_read(kPort0, 0, 0xB8188) & 0x3, 0u);
        EXPECT_EQ(Reg(0xB6008) & 0x10, 0u);
        VekDelayMilliseconds(900);
        EXPECT_EQ(sim::register_read(kPort0, 0, 0xB8188) & 0x3, 0u);
        EXPECT_EQ(Reg(0xB6008) & 0x18, 0x18u);
    }
}

// The adapter reset: a PF reset with the firmware running, a global reset without it (blank NVM).
TEST_F(OstraHmc, AdapterResetChoosesItsKind) {
    struct Case {
        const char *faults;
        const char *logged;
    };
    for (const Case &c : {Case{"", "pf0 pf reset"}, Case{"\"blank_nvm\": true", "global reset"}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Open(c.faults);
        sim::m502_clear_log(kPort0);
        (void)VekResetAdapter(handle_);
        EXPECT_TRUE(Names(sim::m502_log(kPort0), c.logged)) << ::testing::PrintToString(sim::m502_log(kPort0));
    }
}

// ---- Packets on the rings --------------------------------------------------------------------------------------------

// Started with the MAC looping frames back: packets through the public transmit and receive calls.
class OstraPackets : public OstraHmc {
  protected:
    // The frames go to a foreign unicast address: the switch that filters nothing passes them, unless a test names
    // the switch's filters itself.
    void Open(const std::string &faults = "", const std::string &device = "0x5C28", UINT32 flags = 0xF0000000,
              const std::string &keys = "") {
        const std::string unfiltered = faults.find("switch_filters") != std::string::npos
                                           ? faults
                                           : std::string(R"("switch_filters": false)") + (faults.empty() ? "" : ", ") + faults;
        OstraHmc::Open(unfiltered, device, flags, keys);
    }
    void Start(UINT32 flags = 0xF0000000) {
        Open("", "0x5C28", flags);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
    }
    static std::vector<UINT8> Frame(UINT32 length, UINT8 seed, UINT16 ethertype = 0x0800) {
        std::vector<UINT8> frame(length);
        for (UINT32 i = 0; i < length; ++i) frame[i] = static_cast<UINT8>(seed + 7 * i);
        frame[0] = 0x02;  // a unicast destination
        frame[12] = static_cast<UINT8>(ethertype >> 8);
        frame[13] = static_cast<UINT8>(ethertype);
        return frame;
    }
    // A 90-byte IPv4 frame of the protocol between the addresses and ports (the ports as TCP and UDP place them),
    // its header checksum and a TCP or UDP checksum right.
    static std::vector<UINT8> Ipv4(UINT32 source, UINT32 destination, UINT8 protocol, UINT16 source_port,
                                   UINT16 destination_port) {
        std::vector<UINT8> frame = Frame(90, 0x31);
        const UINT8 header[20] = {0x45, 0, 0, 76, 0, 0, 0, 0, 64, protocol, 0, 0,
                                  static_cast<UINT8>(source >> 24), static_cast<UINT8>(source >> 16),
                                  static_cast<UINT8>(source >> 8), static_cast<UINT8>(source),
                                  static_cast<UINT8>(destination >> 24), static_cast<UINT8>(destination >> 16),
                                  static_cast<UINT8>(destination >> 8), static_cast<UINT8>(destination)};
        std::copy(header, header + 20, frame.begin() + 14);
        const UINT8 ports[4] = {static_cast<UINT8>(source_port >> 8), static_cast<UINT8>(source_port),
                                static_cast<UINT8>(destination_port >> 8), static_cast<UINT8>(destination_port)};
        std::copy(ports, ports + 4, frame.begin() + 34);
        UINT8 *ip = frame.data() + 14;
        if (protocol == 6 || protocol == 17) {
            const size_t field = protocol == 6 ? 16 : 6;
            if (protocol == 17) ip[24] = 0, ip[25] = 56;  // the UDP length
            const UINT16 l4 = refsums::TransportChecksum(ip + 12, ip + 16, protocol, ip + 20, 56, field);
            ip[20 + field] = static_cast<UINT8>(l4 >> 8), ip[20 + field + 1] = static_cast<UINT8>(l4);
        }
        const UINT16 sum = refsums::InternetChecksum(ip, 20);
        ip[10] = static_cast<UINT8>(sum >> 8), ip[11] = static_cast<UINT8>(sum);
        return frame;
    }
    // An IPv4 packet of `protocol` to `port` with `payload` after its layer-4 header (TCP 20 bytes, UDP and SCTP 8
    // and 12), every checksum right (an SCTP packet's CRC field left 0).
    static std::vector<UINT8> Packet(UINT8 protocol, const std::vector<UINT8> &payload, UINT16 port = 80) {
        const size_t l4 = protocol == 6 ? 20 : protocol == 132 ? 12 : 8;
        std::vector<UINT8> packet(20 + l4);
        packet.insert(packet.end(), payload.begin(), payload.end());
        const UINT16 total = static_cast<UINT16>(packet.size());
        const UINT8 ip[20] = {0x45, 0, static_cast<UINT8>(total >> 8), static_cast<UINT8>(total), 0, 7, 0x40, 0, 64,
                              protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        std::copy(ip, ip + 20, packet.begin());
        UINT8 *h = packet.data() + 20;
        h[0] = 0x04, h[1] = 0x01, h[2] = static_cast<UINT8>(port >> 8), h[3] = static_cast<UINT8>(port);
        if (protocol == 6) {
            h[12] = 0x50;
        } else if (protocol == 17) {
            h[4] = static_cast<UINT8>((total - 20) >> 8), h[5] = static_cast<UINT8>(total - 20);
        }
        if (protocol == 6 || protocol == 17) {
            const size_t field = protocol == 6 ? 16 : 6;
            const UINT16 l4sum = refsums::TransportChecksum(ip + 12, ip + 16, protocol, h, total - 20u, field);
            h[field] = static_cast<UINT8>(l4sum >> 8), h[field + 1] = static_cast<UINT8>(l4sum);
        }
        const UINT16 ipsum = refsums::InternetChecksum(packet.data(), 20);
        packet[10] = static_cast<UINT8>(ipsum >> 8), packet[11] = static_cast<UINT8>(ipsum);
        return packet;
    }
    // The packet behind an Ethernet II header to 02:10:20:30:40:50.
    static std::vector<UINT8> Ethernet(const std::vector<UINT8> &packet) {
        std::vector<UINT8> frame = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02, 0x60, 0x70, 0x80, 0x90, 0xA0, 0x08, 0x00};
        frame.insert(frame.end(), packet.begin(), packet.end());
        return frame;
    }
    // VXLAN (UDP to port 4789, an 8-byte header with the I flag and network `id`) and NVGRE (GRE with a key, subnet
    // `id`, carrying Ethernet) around an inner frame.
    static std::vector<UINT8> Vxlan(const std::vector<UINT8> &inner, UINT32 id = 1) {
        std::vector<UINT8> tunnel = {0x08, 0, 0, 0, static_cast<UINT8>(id >> 16), static_cast<UINT8>(id >> 8),
                                     static_cast<UINT8>(id), 0};
        tunnel.insert(tunnel.end(), inner.begin(), inner.end());
        return Ethernet(Packet(17, tunnel, 4789));
    }
    static std::vector<UINT8> Nvgre(const std::vector<UINT8> &inner, UINT32 id = 1) {
        std::vector<UINT8> packet = {0x20, 0x00, 0x65, 0x58, static_cast<UINT8>(id >> 16), static_cast<UINT8>(id >> 8),
                                     static_cast<UINT8>(id), 0};
        packet.insert(packet.end(), inner.begin(), inner.end());
        std::vector<UINT8> ip = Packet(17, {});  // a header to copy, the protocol replaced below
        std::vector<UINT8> outer(ip.begin(), ip.begin() + 20);
        const UINT16 total = static_cast<UINT16>(20 + packet.size());
        outer[2] = static_cast<UINT8>(total >> 8), outer[3] = static_cast<UINT8>(total), outer[9] = 47;
        outer[10] = outer[11] = 0;
        const UINT16 sum = refsums::InternetChecksum(outer.data(), 20);
        outer[10] = static_cast<UINT8>(sum >> 8), outer[11] = static_cast<UINT8>(sum);
        outer.insert(outer.end(), packet.begin(), packet.end());
        return Ethernet(outer);
    }
    UINT64 TxQword1(UINT32 queue, UINT32 slot) const {
        UINT64 value = 0;
        std::memcpy(&value, reinterpret_cast<const UINT8 *>(_VekOstraInterface(handle_)->TxControl[queue].TxDescVirtual) + 16 * slot + 8, 8);
        return value;
    }
};

// 64 frames of 60 to 9000 bytes, each confirmed, come back byte for byte with end of packet and their length: on
// 16- and 32-byte receive descriptors, sent on queue 0 and on a higher queue; nothing breaks a rule of the card and
// release leaves no DMA block.
TEST_F(OstraPackets, FramesComeBackByteIdentical) {
    Start();
    struct Round {
        UINT32 descriptor_type, queue;
    };
    UINT32 sent = 0;
    for (const Round &round : {Round{0, 0}, Round{1, 0}, Round{0, 3}, Round{1, 3}}) {
        SCOPED_TRACE(::testing::Message() << "descriptor type " << round.descriptor_type << " queue " << round.queue);
        ASSERT_EQ(_VekOstraSetRxDescriptorType(handle_, static_cast<VEK_DESCRIPTOR_TYPE>(round.descriptor_type)), VEK_SUCCESS);
        ASSERT_EQ(VekSetCurrentTxQueue(handle_, round.queue), VEK_SUCCESS);
        for (UINT32 n = 0; n < 16; ++n, ++sent) {
            const UINT32 length = 60 + sent * (9000 - 60) / 63;
            std::vector<UINT8> frame = Frame(length, static_cast<UINT8>(sent));
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, round.queue, frame.data(), length, 100, nullptr), VEK_SUCCESS)
                << length;
            std::vector<UINT8> got(16384);
            UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS) << length;
            EXPECT_EQ(flags, 0x1u);
            ASSERT_EQ(room, length);
            got.resize(room);
            EXPECT_EQ(got, frame) << length;
        }
    }
    UINT32 count = 99;
    EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle_, 0, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(sim::wire_captured(kPort0).empty());  // the MAC loopback keeps every frame off the wire
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

// The descriptors the transmit builds: flags NULL end the packet, 0 do not, 0x00640005 insert tag 0x0064; report
// status only without head write-back; a fresh ring counts 62 free descriptors either way; a packet longer than
// its 14-bit field or a pool buffer gives 1 and writes nothing.
TEST_F(OstraPackets, TransmitDescriptorsAndFreeCounts) {
    for (const bool head_writeback : {false, true}) {
        SCOPED_TRACE(head_writeback ? "head write-back" : "descriptor write-back");
        TearDown();
        Open();
        if (head_writeback) {
            ASSERT_EQ(_VekOstraSetResourceCalculationMethod(handle_, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
        }
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        UINT32 free = 0;
        ASSERT_EQ(_VekOstraGetTransmitDescriptorCountOnQueue(handle_, 0, &free), VEK_SUCCESS);
        EXPECT_EQ(free, 62u);
        std::vector<UINT8> frame = Frame(100, 1);
        const UINT64 status = head_writeback ? 0 : 0x20;
        ASSERT_EQ(VekTransmitDataOnQueue(handle_, 0, frame.data(), 100, nullptr), VEK_SUCCESS);
        // Written back (type 0xF) once sent when it asked for its status.
        EXPECT_EQ(TxQword1(0, 0) & 0xFFFFFFFFFFF0ull, (0x50 | status | UINT64{100} << 34) & 0xFFFFFFFFFFF0ull);
        EXPECT_EQ(TxQword1(0, 0) & 0xF, head_writeback ? 0u : 0xFu);
        UINT32 flags = 0;
        ASSERT_EQ(VekTransmitDataOnQueue(handle_, 0, frame.data(), 100, &flags), VEK_SUCCESS);
        EXPECT_EQ(TxQword1(0, 1) & 0xF0, 0x40 | status);
        flags = 0x00640005;
        ASSERT_EQ(VekTransmitDataOnQueue(handle_, 0, frame.data(), 100, &flags), VEK_SUCCESS);
        EXPECT_EQ(TxQword1(0, 2) & 0xF0, 0xD0 | status);
        EXPECT_EQ(TxQword1(0, 2) >> 48, 0x0064u);
        std::vector<UINT8> big(0x4000);
        EXPECT_EQ(VekTransmitDataOnQueue(handle_, 0, big.data(), 0x4000, nullptr), VEK_INVALID_PARAMETER);
        EXPECT_EQ(TxQword1(0, 3), 0u);
        EXPECT_EQ(Reg(0x108000), 3u);
        // The confirmation sees the packet done by the head word or by the descriptor written back.
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 100, 0, nullptr), VEK_SUCCESS);
        EXPECT_EQ(Reg(0x108000), 4u);
        EXPECT_EQ(TxQword1(0, 3) & 0xF, head_writeback ? 0u : 0xFu);
    }
}

// Head write-back in both register access modes: the free count, the send and the confirmed send read the head
// word where the library put the ring, its own mapping or (as with MAP_USER_MODE=0) the driver's memory, and the
// frames come back the same either way.
class OstraPacketsModes : public OstraPackets, public ::testing::WithParamInterface<simcard::Mode> {};

TEST_P(OstraPacketsModes, HeadWriteBackIsReadInEitherMode) {
    WriteNvm(sim::m502_shadow_ram(), "ostra-hmc");
    ASSERT_NO_FATAL_FAILURE(
        LoadCard("0x5C28", "m502", R"("switch_filters": false)", "", 1, GetParam() == simcard::Mode::Mapped));
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0xF0000000), VEK_SUCCESS);
    hw_ = &_VekOstraInterface(handle_)->Shared;
    ASSERT_EQ(_VekOstraSetResourceCalculationMethod(handle_, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);  // MAC loopback
    UINT32 free = 0;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle_, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 62u);
    const std::vector<UINT8> first = Frame(100, 1), second = Frame(200, 2);
    ASSERT_EQ(VekTransmitDataOnQueue(handle_, 0, const_cast<UINT8 *>(first.data()), 100, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle_, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 62u);  // the head word has caught up with the tail
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, const_cast<UINT8 *>(second.data()), 200, 100, nullptr),
              VEK_SUCCESS);
    EXPECT_EQ(Reg(0x108000), 2u);
    for (const std::vector<UINT8> *frame : {&first, &second}) {
        std::vector<UINT8> got(2048);
        UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
        got.resize(room);
        EXPECT_EQ(got, *frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OstraPacketsModes, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

// Receive edge cases: flags NULL; room 0 copies nothing; a frame longer than the room is cut to it; an LLDP frame
// before another returns the second with the full room, five LLDP frames in a row return the fifth; a frame that
// has not arrived gives 0xC5DA2014.
TEST_F(OstraPackets, ReceiveEdgeCases) {
    Start();
    std::vector<UINT8> got(2048);
    UINT32 room = 0, flags = 0;
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_RESOURCE_IS_UNAVAILABLE);
    auto send = [this](const std::vector<UINT8> &frame) {
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, const_cast<UINT8 *>(frame.data()),
                                                   static_cast<UINT32>(frame.size()), 100, nullptr), VEK_SUCCESS);
    };
    send(Frame(200, 1));
    room = 0;
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
    EXPECT_EQ(room, 0u);
    send(Frame(200, 2));
    room = 64;
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
    EXPECT_EQ(room, 64u);
    EXPECT_EQ(got[63], Frame(200, 2)[63]);

    send(Frame(100, 3, 0x88CC));
    send(Frame(300, 4));
    room = static_cast<UINT32>(got.size());
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
    EXPECT_EQ(room, 300u);
    for (UINT8 n = 0; n < 5; ++n) send(Frame(100 + n, 10 + n, 0x88CC));
    room = static_cast<UINT32>(got.size());
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
    EXPECT_EQ(room, 104u);
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, nullptr, nullptr, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    // A frame longer than the adapter's maximum packet size is cut to it, whatever the room.
    const UINT32 saved = handle_->MaxPacketSize;
    handle_->MaxPacketSize = 150;
    send(Frame(200, 20));
    room = static_cast<UINT32>(got.size());
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
    handle_->MaxPacketSize = saved;
    EXPECT_EQ(room, 150u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 150, Frame(200, 20).begin()));
}

// Load-then-transmit: four packets loaded for every ring position (count 0xFFFFFFFF: 64 prepared), the transmit
// that follows sends 62 of them in order; a resend without data sends the next 62 positions again.
TEST_F(OstraPackets, LoadedPacketsAreSentAndSentAgain) {
    Start();
    constexpr UINT32 kSize = 128;
    std::vector<UINT8> packets;
    for (UINT8 p = 0; p < 4; ++p) {
        const std::vector<UINT8> frame = Frame(kSize, static_cast<UINT8>(0x20 * p));
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    UINT32 count = 0xFFFFFFFF;
    ASSERT_EQ(VekLoadPackets(handle_, 0, packets.data(), 4 * kSize, kSize, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 64u);
    count = 0xFFFFFFFF;
    ASSERT_EQ(VekTransmitPackets(handle_, 0, packets.data(), 4 * kSize, kSize, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 62u);
    EXPECT_EQ(Reg(0x108000), 62u);
    UINT32 position = 0;
    auto expect_received = [&](UINT32 frames) {
        for (UINT32 n = 0; n < frames; ++n, ++position) {
            std::vector<UINT8> got(kSize + 16);
            UINT32 room = static_cast<UINT32>(got.size());
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS) << position;
            ASSERT_EQ(room, kSize);
            const UINT32 p = position % 64 % 4;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + kSize, packets.begin() + p * kSize)) << position;
        }
        UINT32 left = 1;
        EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle_, 0, &left), VEK_SUCCESS);
        EXPECT_EQ(left, 0u);
    };
    expect_received(62);
    count = 62;
    ASSERT_EQ(VekTransmitPackets(handle_, 0, nullptr, 0, kSize, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 62u);
    expect_received(62);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// A resend without data repeats the loaded packets however many other packets went through the queue's pool in
// between: the buffers the prepared descriptors point at stay out of the pool until the next load, which gives
// them back; the release leaves no DMA block.
TEST_F(OstraPackets, ResendRepeatsTheLoadedPacketsWhileOthersPass) {
    Start();
    constexpr UINT32 kSize = 96;
    std::vector<UINT8> packets;
    for (UINT8 p = 0; p < 4; ++p) {
        const std::vector<UINT8> frame = Frame(kSize, static_cast<UINT8>(0x40 + 0x10 * p));
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    // Receives `frames` frames and checks each against the packet loaded for the ring position it was sent from.
    auto expect_loaded = [&](UINT32 first, UINT32 frames) {
        for (UINT32 n = 0; n < frames; ++n) {
            std::vector<UINT8> got(kSize);
            UINT32 room = kSize;
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS) << n;
            const UINT32 p = (first + n) % 64 % 4;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), packets.begin() + p * kSize)) << "position " << (first + n) % 64;
        }
    };
    UINT32 count = 0xFFFFFFFF;
    ASSERT_EQ(VekTransmitPackets(handle_, 0, packets.data(), 4 * kSize, kSize, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 62u);
    expect_loaded(0, 62);
    const UINT32 pool = handle_->TxControl.Count;
    ASSERT_GT(pool, 4u);
    for (UINT32 round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // Enough single packets for the pool's search to pass every buffer.
        std::vector<UINT8> other = Frame(kSize, 0xE0);
        for (UINT32 n = 0; n < pool + 4; ++n) {
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, other.data(), kSize, 100, nullptr), VEK_SUCCESS) << n;
            std::vector<UINT8> got(kSize);
            UINT32 room = kSize;
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
            EXPECT_EQ(got, other);
        }
        const UINT32 tail = Reg(0x108000);
        count = 62;
        ASSERT_EQ(VekTransmitPackets(handle_, 0, nullptr, 0, kSize, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 62u);
        expect_loaded(tail, 62);
    }
    // A new load gives the old packets back: four buffers held by the new load's cache and nothing else.
    count = 8;
    ASSERT_EQ(VekLoadPackets(handle_, 0, packets.data(), 4 * kSize, kSize, &count), VEK_SUCCESS);
    UINT32 holders = 0, in_use = 0;
    for (UINT32 b = 0; b < pool; ++b) {
        holders += handle_->TxControl.Buffers[b].UseCount != 0 ? 1 : 0;
        in_use += handle_->TxControl.Buffers[b].UseCount;
    }
    EXPECT_EQ(holders, 4u);
    EXPECT_EQ(in_use, 4u + 8u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

// The card's ring faults: "tx_stall" sends nothing and the confirmation gives 0xC5DA2024 after timeout + 1 waits of
// 1 us; "bad_head_writeback" writes the ring size as the head, which the confirmation never sees as done; with
// "rx_bad_fcs": 2 the second frame arrives with a bad FCS and is dropped, unless bad packets are stored, when it
// arrives flagged as a receive error.
TEST_F(OstraPackets, RingFaultsShowInTransmitAndReceive) {
    std::vector<UINT8> got(512);
    UINT32 room = 0, flags = 0;
    for (const char *faults : {"\"tx_stall\": true", "\"bad_head_writeback\": true"}) {
        SCOPED_TRACE(faults);
        TearDown();
        Open(faults);
        ASSERT_EQ(_VekOstraSetResourceCalculationMethod(handle_, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        std::vector<UINT8> frame = Frame(100, 1);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 100, 50, nullptr), VEK_TRANSMIT_PACKET_TIMED_OUT);
        EXPECT_GE(sim::now_ns() - start, 51'000u);
        EXPECT_LT(sim::now_ns() - start, 52'000u);
    }
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "bad packets stored" : "bad packets dropped");
        TearDown();
        Open("\"rx_bad_fcs\": 2");
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
        ASSERT_EQ(VekSetStoreBadPacket(handle_, store), VEK_SUCCESS);
        EXPECT_EQ(Reg(0x256BE0) >> 31, store ? 1u : 0u);
        for (UINT8 n = 0; n < 3; ++n) {
            std::vector<UINT8> frame = Frame(100 + n, n);
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 100 + n, 100, nullptr), VEK_SUCCESS);
        }
        for (const UINT32 length : store ? std::vector<UINT32>{100, 101, 102} : std::vector<UINT32>{100, 102}) {
            room = static_cast<UINT32>(got.size());
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
            EXPECT_EQ(room, length);
            EXPECT_EQ(flags, length == 101 ? 0x100001u : 0x1u);
        }
        EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_RESOURCE_IS_UNAVAILABLE);
    }
}

// Started with init flag 0x01000000 and no MAC loopback: a frame to the station address comes back through the
// switch (the VSI allows loopback) without reaching the wire, a frame to another address leaves for the wire; with
// VSI loopback on, the transmit's context descriptor names the VSI and every frame comes back.
TEST_F(OstraPackets, SwitchLoopbackKeepsFramesOnTheAdapter) {
    Open("", "0x5C28", 0xF1000000);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    UINT8 station[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle_, station), VEK_SUCCESS);
    std::vector<UINT8> mine = Frame(80, 1), other = Frame(90, 2);
    std::copy(station, station + 6, mine.begin());
    std::vector<UINT8> got(256);
    UINT32 room = 0;
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, other.data(), 90, 100, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, mine.data(), 80, 100, nullptr), VEK_SUCCESS);
    room = static_cast<UINT32>(got.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
    ASSERT_EQ(room, 80u);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), got.begin()));
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    ASSERT_EQ(sim::wire_captured(kPort0).size(), 1u);
    EXPECT_EQ(sim::wire_captured(kPort0)[0], other);

    _VekOstraInterface(handle_)->IsVsiLbEnabled = TRUE;
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, other.data(), 90, 100, nullptr), VEK_SUCCESS);
    EXPECT_EQ(TxQword1(0, 2) & 0x3FF, 0x301u);
    EXPECT_EQ(TxQword1(0, 2) >> 50, _VekOstraInterface(handle_)->VsiSeid);
    room = static_cast<UINT32>(got.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
    EXPECT_EQ(room, 90u);
    _VekOstraInterface(handle_)->IsVsiLbEnabled = FALSE;

    // A station address set as a MAC/VLAN filter of the VSI is kept on the adapter too.
    UINT8 second[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    ASSERT_EQ(VekSetMacAddress(handle_, 1, second), VEK_SUCCESS);
    std::copy(second, second + 6, other.begin());
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, other.data(), 90, 100, nullptr), VEK_SUCCESS);
    room = static_cast<UINT32>(got.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
    EXPECT_EQ(room, 90u);
    EXPECT_EQ(sim::wire_captured(kPort0).size(), 1u);
    EXPECT_FALSE(VekIsVlanIdEnabled(handle_, 5));
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// Without a loopback a frame leaves for the function's wire while the link is up: "capture" keeps it (without its
// FCS), nothing while the link is down; with "plug" the port receives its own frames.
TEST_F(OstraPackets, FramesLeaveForTheWire) {
    Open();
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    std::vector<UINT8> frame = Frame(200, 5);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 200, 100, nullptr), VEK_SUCCESS);
    sim::m502_set_link(kPort0, false);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 200, 100, nullptr), VEK_SUCCESS);
    const std::vector<sim::Frame> captured = sim::wire_captured(kPort0);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], frame);
    TearDown();
    Open("", "0x5C28", 0xF0000000, ", \"wire\": \"plug\"");
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 200, 100, nullptr), VEK_SUCCESS);
    std::vector<UINT8> got(256);
    UINT32 room = static_cast<UINT32>(got.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
    ASSERT_EQ(room, 200u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
}

// Statistics: after a clear, frames looped back in the MAC count in the port's and the VSI's counters by cast,
// bytes (FCS included) and size class; a clear brings every field back to 0; with "counters_near_wrap" the
// counters wrap on the way and still read the true growth; a buffer one byte short gives 0xC5DA0002.
TEST_F(OstraPackets, StatisticsCountTheTraffic) {
    const UINT32 lengths[] = {60, 100, 200, 400, 1000, 1514, 3000};  // one frame per size class, 1522 not read
    for (const char *faults : {"", "\"counters_near_wrap\": true"}) {
        SCOPED_TRACE(faults);
        TearDown();
        Open(faults);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
        ASSERT_EQ(VekClearAdapterStatistics(handle_), VEK_SUCCESS);
        UINT64 bytes = 0;
        for (const UINT32 length : lengths) {
            std::vector<UINT8> frame = Frame(length, 1);
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), length, 100, nullptr), VEK_SUCCESS);
            std::vector<UINT8> got(4096);
            UINT32 room = static_cast<UINT32>(got.size());
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
            bytes += length + 4;
        }
        OSTRA_HW_STATS stats{};
        EXPECT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats - 1), VEK_NOT_ENOUGH_SPACE);
        ASSERT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats), VEK_SUCCESS);
        for (const ostra_eth_stats *eth : {&stats.Port.eth, &stats.Vsi}) {
            EXPECT_EQ(eth->tx_unicast, 7u);
            EXPECT_EQ(eth->rx_unicast, 7u);
            EXPECT_EQ(eth->tx_bytes, bytes);
            EXPECT_EQ(eth->rx_bytes, bytes);
            EXPECT_EQ(eth->tx_multicast + eth->tx_broadcast + eth->rx_multicast + eth->rx_broadcast + eth->rx_discards, 0u);
        }
        const ostra_hw_port_stats &p = stats.Port;
        for (const UINT64 bin : {p.rx_size_64, p.rx_size_127, p.rx_size_255, p.rx_size_511, p.rx_size_1023, p.rx_size_big,
                                 p.tx_size_64, p.tx_size_127, p.tx_size_255, p.tx_size_511, p.tx_size_1023, p.tx_size_big})
            EXPECT_EQ(bin, 1u);
        EXPECT_EQ(p.rx_size_1522 + p.tx_size_1522 + p.crc_errors, 0u);
        ASSERT_EQ(VekClearAdapterStatistics(handle_), VEK_SUCCESS);
        ASSERT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats), VEK_SUCCESS);
        const OSTRA_HW_STATS zero{};
        EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0);
    }
}

// Offload fields: segmentation puts the checksum types of this packet's headers into its data descriptor and the
// segment size and payload into the context descriptor before it, leaving the adapter's offloads as they were;
// header lengths that do not fit their fields (a MAC header above 254 bytes, an IP header above 508, an MSS above
// 14 bits) give 1 and send nothing.
TEST_F(OstraPackets, OffloadFieldsFitTheirBitsOrNothingIsSent) {
    Start();
    std::vector<UINT8> frame = Frame(200, 3);
    VEK_PACKET_CONTEXT_INFO &p = handle_->PacketContextInfo;
    p = {};
    p.PacketType = 0x10 | 0x1;
    p.MacLength = 14;
    p.IpHeaderLength = 20;
    p.IpPacketType = 1;
    p.L4HeaderLength = 20;
    p.L4PacketType = 1;
    p.Mss = 1000;
    p.PayLength = 146;
    handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2000);
    ASSERT_EQ(VekTransmitDataOnQueue(handle_, 0, frame.data(), 200, nullptr), VEK_SUCCESS);
    EXPECT_EQ(TxQword1(0, 0), 0x11 | UINT64{1000} << 50 | UINT64{146} << 30);
    const UINT64 data = TxQword1(0, 1);
    EXPECT_EQ(data & 0x3600, 0x1600u);  // IPv4 with checksum, TCP
    EXPECT_EQ((data >> 16) & 0x7F, 7u);
    EXPECT_EQ((data >> 23) & 0x7F, 5u);
    EXPECT_EQ((data >> 30) & 0xF, 5u);
    EXPECT_EQ(static_cast<UINT32>(handle_->OffloadInfo.EnabledOffload), 0x2000u);
    struct Bad {
        const char *what;
        UINT16 mac, ip;
        UINT32 mss;
    };
    for (const Bad &bad : {Bad{"MAC header", 256, 20, 1000}, Bad{"IP header", 14, 512, 1000}, Bad{"MSS", 14, 20, 0x4000}}) {
        SCOPED_TRACE(bad.what);
        p.MacLength = bad.mac;
        p.IpHeaderLength = bad.ip;
        p.Mss = bad.mss;
        const UINT32 tail = Reg(0x108000);
        EXPECT_EQ(VekTransmitDataOnQueue(handle_, 0, frame.data(), 200, nullptr), VEK_INVALID_PARAMETER);
        EXPECT_EQ(Reg(0x108000), tail);
        EXPECT_EQ(TxQword1(0, tail), 0u);
    }
    handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0);
    p = {};
}

// A tunnelled packet with the IPv4 checksum asked: the card fetches a context descriptor carrying the outer IP
// header type 3, its length in 4-byte units, the tunnel type (0x400 for packet type 0x800, 0x200 for 0x1000) and
// the tunnel header in 2-byte units, then the data descriptor with the inner checksum fields; without a checksum
// offload the same packet goes alone.
TEST_F(OstraPackets, TunnelFieldsReachTheCardInTheContextDescriptor) {
    Start();
    std::vector<std::pair<UINT32, std::array<UINT8, 16>>> fetched;
    sim::m502_rings(kPort0).on_fetch([&fetched](bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor) {
        if (!transmit || queue != 0) return;
        std::array<UINT8, 16> bytes{};
        std::memcpy(bytes.data(), descriptor, 16);
        fetched.emplace_back(index, bytes);
    });
    auto word = [](const std::array<UINT8, 16> &d, unsigned at) {
        UINT64 value = 0;
        std::memcpy(&value, d.data() + at, 8);
        return value;
    };
    std::vector<UINT8> frame = Frame(200, 9);
    VEK_PACKET_CONTEXT_INFO &p = handle_->PacketContextInfo;
    struct Case {
        UINT16 packet_type;
        UINT32 offload;
        UINT64 tunnel_type;
    };
    for (const Case &c : {Case{0x801, 0x1, 0x400}, Case{0x1001, 0x1, 0x200}, Case{0x801, 0x2000 | 0x10, 0}}) {
        SCOPED_TRACE(::testing::Message() << "packet type " << c.packet_type << " offloads " << c.offload);
        p = {};
        p.PacketType = c.packet_type;
        p.MacLength = 14;
        p.IpHeaderLength = 20;
        p.IpPacketType = 1;
        p.OuterIpLength = 20;
        p.TunnelLength = 16;
        handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(c.offload);
        fetched.clear();
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 200, 100, nullptr), VEK_SUCCESS);
        std::vector<UINT8> got(256);
        UINT32 room = static_cast<UINT32>(got.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
        EXPECT_EQ(room, 200u);
        if (c.tunnel_type == 0) {
            ASSERT_EQ(fetched.size(), 1u);
            EXPECT_EQ(word(fetched[0].second, 8) & 0x3600, 0u);
            continue;
        }
        ASSERT_EQ(fetched.size(), 2u);
        const UINT64 context = word(fetched[0].second, 0), data = word(fetched[1].second, 8);
        EXPECT_EQ(fetched[1].first, (fetched[0].first + 1) % 64);
        EXPECT_EQ(word(fetched[0].second, 8), 1u);
        EXPECT_EQ(context, 3 | UINT64{20 / 4} << 2 | c.tunnel_type | UINT64{16 / 2} << 12);
        EXPECT_EQ(data & 0x3600, 0x600u);  // the inner IPv4 header checksummed, no L4 type asked
        EXPECT_EQ((data >> 16) & 0x7F, 7u);
        EXPECT_EQ((data >> 23) & 0x7F, 5u);
        EXPECT_EQ((data >> 34) & 0x3FFF, 200u);
    }
    handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0);
    p = {};
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// Checksums and segmentation end to end: with the transmit checksums switched on (VekSetOffloadMode), an IPv4 TCP
// and an IPv4 UDP packet sent with zeroed checksum fields come back with the IP header and layer-4 checksums the
// test works out itself; with TSO a packet of 1400 payload bytes comes back as segments of the MSS (500, 500, 400),
// each with its own IP length, sequence number and checksums; nothing breaks a rule of the card.
TEST_F(OstraPackets, ChecksumsAndSegmentsComeBackAsTheTestComputesThem) {
    Start();
    ASSERT_EQ(VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(0xD)), VEK_SUCCESS);
    ASSERT_EQ(static_cast<UINT32>(handle_->OffloadInfo.EnabledOffload) & 0xDu, 0xDu);
    auto packet = [](UINT8 protocol, UINT32 payload) {
        const UINT32 l4 = protocol == 6 ? 20 : 8;
        std::vector<UINT8> frame(14 + 20 + l4 + payload);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<UINT8>(0x5A + 3 * i);
        const UINT8 mac[14] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02, 0x60, 0x70, 0x80, 0x90, 0xA0, 0x08, 0x00};
        std::copy(mac, mac + 14, frame.begin());
        const UINT16 total = static_cast<UINT16>(20 + l4 + payload);
        const UINT8 ip[20] = {0x45, 0, static_cast<UINT8>(total >> 8), static_cast<UINT8>(total), 0x12, 0x34, 0x40, 0,
                              64, protocol, 0, 0, 10, 1, 2, 3, 10, 4, 5, 6};
        std::copy(ip, ip + 20, frame.begin() + 14);
        UINT8 *h = frame.data() + 34;
        h[0] = 0x13, h[1] = 0x88, h[2] = 0x00, h[3] = 0x50;
        if (protocol == 6) {
            const UINT8 tcp[16] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
            std::copy(tcp, tcp + 16, h + 4);
        } else {
            h[4] = static_cast<UINT8>((8 + payload) >> 8), h[5] = static_cast<UINT8>(8 + payload), h[6] = h[7] = 0;
        }
        return frame;
    };
    // The checksums of a received IPv4 packet hold as the test computes them; answers its TCP sequence number.
    auto expect_checksums = [](const std::vector<UINT8> &frame, UINT8 protocol) -> UINT32 {
        const UINT8 *ip = frame.data() + 14;
        EXPECT_EQ(refsums::InternetChecksum(ip, 20), 0u) << "IP header checksum";
        const size_t length = static_cast<size_t>(ip[2] << 8 | ip[3]);
        EXPECT_EQ(length + 14, frame.size());
        const size_t field = protocol == 6 ? 16 : 6;
        const UINT16 want = refsums::TransportChecksum(ip + 12, ip + 16, protocol, ip + 20, length - 20, field);
        EXPECT_EQ(static_cast<UINT16>(ip[20 + field] << 8 | ip[20 + field + 1]), want) << "layer-4 checksum";
        return static_cast<UINT32>(ip[24] << 24 | ip[25] << 16 | ip[26] << 8 | ip[27]);
    };
    auto receive = [this]() {
        std::vector<UINT8> got(2048);
        UINT32 room = static_cast<UINT32>(got.size());
        EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
        got.resize(room);
        return got;
    };
    VEK_PACKET_CONTEXT_INFO &p = handle_->PacketContextInfo;
    for (const UINT8 protocol : {UINT8{6}, UINT8{17}}) {
        SCOPED_TRACE(::testing::Message() << "protocol " << int{protocol});
        p = {};
        p.PacketType = static_cast<UINT16>(0x1 | (protocol == 6 ? 0x10 : 0x20));
        p.MacLength = 14;
        p.IpHeaderLength = 20;
        p.IpPacketType = 1;
        p.L4HeaderLength = protocol == 6 ? 20 : 8;
        p.L4PacketType = protocol == 6 ? 1 : 0;
        std::vector<UINT8> frame = packet(protocol, 300);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        const std::vector<UINT8> got = receive();
        ASSERT_EQ(got.size(), frame.size());
        expect_checksums(got, protocol);
        EXPECT_TRUE(std::equal(got.begin() + 54, got.end(), frame.begin() + 54));
    }
    p = {};
    p.PacketType = 0x11;
    p.MacLength = 14;
    p.IpHeaderLength = 20;
    p.IpPacketType = 1;
    p.L4HeaderLength = 20;
    p.L4PacketType = 1;
    p.Mss = 500;
    p.PayLength = 1400;
    handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2000);
    std::vector<UINT8> frame = packet(6, 1400);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
              VEK_SUCCESS);
    UINT32 offset = 0;
    for (const UINT32 piece : {500u, 500u, 400u}) {
        SCOPED_TRACE(::testing::Message() << "segment at " << offset);
        const std::vector<UINT8> got = receive();
        ASSERT_EQ(got.size(), 54 + piece);
        EXPECT_EQ(expect_checksums(got, 6), 0x10000000u + offset);
        EXPECT_TRUE(std::equal(got.begin() + 54, got.end(), frame.begin() + 54 + offset));
        offset += piece;
    }
    UINT32 left = 1;
    EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle_, 0, &left), VEK_SUCCESS);
    EXPECT_EQ(left, 0u);
    handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0);
    p = {};
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The card checks the checksums of every frame it receives and the receive flags carry what it found: 0x40 a bad
// IPv4 header, 0x20 a bad TCP or UDP checksum (a UDP checksum of 0 is none), for a VXLAN or NVGRE frame those of
// its inner headers and 0x1000000 a bad outer IPv4 header; frames sent without offloads keep their bytes.
TEST_F(OstraPackets, ReceivedChecksumErrorsReachTheFlags) {
    Start();
    auto ipv4 = [](UINT8 protocol, const std::vector<UINT8> &payload) { return Packet(protocol, payload); };
    auto ethernet = [](const std::vector<UINT8> &packet) { return Ethernet(packet); };
    auto flip = [](std::vector<UINT8> bytes, size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    const std::vector<UINT8> data(40, 0x6B);
    const std::vector<UINT8> inner_tcp = ethernet(ipv4(6, data));
    auto vxlan = [](const std::vector<UINT8> &inner) { return Vxlan(inner); };
    auto nvgre = [](const std::vector<UINT8> &inner) { return Nvgre(inner); };
    const size_t vxlan_inner = 14 + 20 + 8 + 8, nvgre_inner = 14 + 20 + 8;
    struct Case {
        const char *what;
        std::vector<UINT8> frame;
        UINT32 flags;
    };
    const Case cases[] = {
        {"good TCP", inner_tcp, 0x1},
        {"good UDP", ethernet(ipv4(17, data)), 0x1},
        {"UDP without a checksum", [&] { auto f = ethernet(ipv4(17, data)); f[40] = f[41] = 0; return f; }(), 0x1},
        {"bad IPv4 header", flip(inner_tcp, 24), 0x41},
        {"bad TCP checksum", flip(inner_tcp, 60), 0x21},
        {"both bad", flip(flip(inner_tcp, 24), 60), 0x61},
        {"good VXLAN", vxlan(inner_tcp), 0x1},
        {"VXLAN, bad outer IPv4 header", flip(vxlan(inner_tcp), 24), 0x1000001},
        {"VXLAN, bad inner IPv4 header and TCP", flip(flip(vxlan(inner_tcp), vxlan_inner + 24), vxlan_inner + 60), 0x61},
        {"NVGRE, bad inner TCP", flip(nvgre(inner_tcp), nvgre_inner + 60), 0x21},
        {"NVGRE, bad outer IPv4 header", flip(nvgre(inner_tcp), 24), 0x1000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UINT8> frame = c.frame;
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> got(2048);
        UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
        EXPECT_EQ(flags, c.flags);
        got.resize(room);
        EXPECT_EQ(got, c.frame);
    }
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// A tunnelled frame whose context descriptor carries the tunnel fields gets its inner checksums at the inner
// offsets (outer MAC header, outer IP length, tunnel length): VXLAN around TCP with the inner IPv4 and TCP fields
// zero, NVGRE around SCTP with the CRC field zero; the outer headers keep their bytes and the receive flags show no
// error. Without the offload the same frame arrives flagged (0x40 and 0x20).
TEST_F(OstraPackets, TunnelledFramesGetTheirInnerChecksumsAtTheContextsOffsets) {
    Start();
    const std::vector<UINT8> data(60, 0x3C);
    struct Case {
        const char *what;
        bool vxlan;
        UINT8 protocol;
        UINT32 offloads;
    };
    for (const Case &c : {Case{"VXLAN, TCP", true, 6, 0x5}, Case{"NVGRE, SCTP", false, 132, 0x200001}}) {
        SCOPED_TRACE(c.what);
        std::vector<UINT8> inner = Ethernet(Packet(c.protocol, data));
        inner[14 + 10] = inner[14 + 11] = 0;  // the inner IPv4 header checksum left to the hardware
        if (c.protocol == 6) inner[34 + 16] = inner[34 + 17] = 0;
        const std::vector<UINT8> frame = c.vxlan ? Vxlan(inner) : Nvgre(inner);
        const size_t at = frame.size() - inner.size();  // the inner MAC header
        for (const bool offload : {true, false}) {
            SCOPED_TRACE(offload ? "offload on" : "offload off");
            VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(offload ? c.offloads : 0));
            ASSERT_EQ(static_cast<UINT32>(VekGetOffloadMode(handle_)), offload ? c.offloads : 0u);
            VEK_PACKET_CONTEXT_INFO &p = handle_->PacketContextInfo;
            p = {};
            p.PacketType = static_cast<UINT16>((c.vxlan ? 0x1000 : 0x800) | 0x40 | 0x2 | (c.protocol == 6 ? 0x10 : 0x30));
            p.MacLength = 14;
            p.IpHeaderLength = 20;
            p.IpPacketType = 1;
            p.L4HeaderLength = c.protocol == 6 ? 20 : 12;
            p.L4PacketType = c.protocol == 6 ? 1 : 2;
            p.OuterIpLength = 20;
            p.TunnelLength = static_cast<UINT8>(at - 14 - 20 + 14);  // from the outer IP header's end to the inner IP
            std::vector<UINT8> copy = frame;
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, copy.data(), static_cast<UINT32>(copy.size()), 100,
                                                       nullptr),
                      VEK_SUCCESS);
            std::vector<UINT8> got(2048);
            UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags), VEK_SUCCESS);
            got.resize(room);
            ASSERT_EQ(got.size(), frame.size());
            p = {};
            if (!offload) {
                EXPECT_EQ(flags, 0x61u);
                EXPECT_EQ(got, frame);
                continue;
            }
            EXPECT_EQ(flags, 0x1u);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(at), frame.begin()));  // outer as sent
            const UINT8 *ip = got.data() + at + 14;
            EXPECT_EQ(refsums::InternetChecksum(ip, 20), 0u);
            const size_t length = got.size() - at - 14 - 20;
            if (c.protocol == 6) {
                const UINT16 want = refsums::TransportChecksum(ip + 12, ip + 16, 6, ip + 20, length, 16);
                EXPECT_EQ(static_cast<UINT16>(ip[36] << 8 | ip[37]), want);
            } else {
                std::vector<UINT8> sctp(ip + 20, ip + 20 + length);
                const UINT32 sent = static_cast<UINT32>(sctp[8] | sctp[9] << 8 | sctp[10] << 16 | sctp[11] << 24);
                sctp[8] = sctp[9] = sctp[10] = sctp[11] = 0;
                EXPECT_EQ(sent, refsums::Crc32c(sctp.data(), sctp.size()));
            }
        }
    }
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// Cloud filters of the function's own VSI steer the tunnelled frames they match to their queue: a filter asks for
// a queue (flags bit 7) and names its tunnel (bits 12:9: 0 any, 1 VXLAN, 3 NVGRE); its fields that are not zero
// (here the inner destination and the tenant id) must match. The filter the diagnostics add (inner address
// broadcast, flags 0x8A, queue 1) takes VXLAN and NVGRE alike; plain frames, and everything once the filters are
// removed, stay on queue 0.
TEST_F(OstraPackets, CloudFiltersSteerTunnelledFramesToTheirQueues) {
    Start();
    for (UINT32 q = 0; q < 4; ++q) ASSERT_EQ(VekSetCurrentRxQueue(handle_, q), VEK_SUCCESS) << q;
    const UINT16 seid = static_cast<UINT16>(_VekOstraInterface(handle_)->VsiSeid);
    auto inner_to = [](UINT8 last) {
        std::vector<UINT8> inner = Ethernet(Packet(6, std::vector<UINT8>(30, 0x11)));
        inner[5] = last;
        if (last == 0xFF) std::fill(inner.begin(), inner.begin() + 6, 0xFF);
        return inner;
    };
    auto filter = [](UINT8 last, UINT16 flags, UINT32 tenant, UINT16 queue) {
        ostra_aqc_add_remove_cloud_filters_element_data f{};
        const UINT8 mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, last};
        if (last != 0) std::copy(mac, mac + 6, f.inner_mac);  // 0: any inner address
        if (last == 0xFF) std::fill(f.inner_mac, f.inner_mac + 6, 0xFF);
        f.flags = flags;
        f.tenant_id = tenant;
        f.queue_number = queue;
        return f;
    };
    // Sends the frame; the queue it arrived on, -1 when none.
    auto arrived_on = [&](std::vector<UINT8> frame) {
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        int queue = -1;
        for (UINT32 q = 0; q < 4; ++q) {
            std::vector<UINT8> got(2048);
            UINT32 room = static_cast<UINT32>(got.size());
            if (VekReceiveDataOnQueue(handle_, q, got.data(), &room, nullptr) != VEK_SUCCESS) continue;
            got.resize(room);
            EXPECT_EQ(got, frame);
            EXPECT_EQ(queue, -1) << "a second copy on queue " << q;
            queue = static_cast<int>(q);
        }
        return queue;
    };
    ostra_aqc_add_remove_cloud_filters_element_data filters[3] = {
        filter(0x01, 0x80 | 1 << 9, 0, 1),         // VXLAN, inner address :01
        filter(0x00, 0x80 | 3 << 9, 0x123456, 2),  // NVGRE, subnet 0x123456
        filter(0x03, 0x0A, 0, 3),                  // no queue asked: steers nothing
    };
    ASSERT_EQ(ostra_aq_add_cloud_filters(hw_, seid, filters, 3), OSTRA_SUCCESS);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0x01))), 1);
    EXPECT_EQ(arrived_on(Nvgre(inner_to(0x01), 0x123456)), 2);
    EXPECT_EQ(arrived_on(Nvgre(inner_to(0x01), 0x123457)), 0);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0x02))), 0);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0x03))), 0);
    EXPECT_EQ(arrived_on(Ethernet(Packet(6, std::vector<UINT8>(30, 0x11)))), 0);
    ASSERT_EQ(ostra_aq_remove_cloud_filters(hw_, seid, filters, 3), OSTRA_SUCCESS);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0x01))), 0);

    ostra_aqc_add_remove_cloud_filters_element_data diagnostics = filter(0xFF, 0x8A, 0, 1);
    ASSERT_EQ(ostra_aq_add_cloud_filters(hw_, seid, &diagnostics, 1), OSTRA_SUCCESS);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0xFF))), 1);
    EXPECT_EQ(arrived_on(Nvgre(inner_to(0xFF))), 1);
    EXPECT_EQ(arrived_on(Nvgre(inner_to(0x01))), 0);
    ASSERT_EQ(ostra_aq_remove_cloud_filters(hw_, seid, &diagnostics, 1), OSTRA_SUCCESS);
    EXPECT_EQ(arrived_on(Vxlan(inner_to(0xFF))), 0);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The receive path takes a frame's EtherType from its receive buffer: with no caller buffer an LLDP frame is still
// skipped and the frame after it taken.
TEST_F(OstraPackets, LldpIsSkippedWithoutACallerBuffer) {
    Start();
    for (const UINT16 ethertype : {UINT16{0x88CC}, UINT16{0x0800}}) {
        std::vector<UINT8> frame = Frame(100, 1, ethertype);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 100, 100, nullptr), VEK_SUCCESS);
    }
    UINT32 flags = 0;
    EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, nullptr, nullptr, &flags), VEK_SUCCESS);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_EQ(_VekOstraInterface(handle_)->RxControl[0].RxDescTailIndex, 2u);
}


// With the switch's receive filters: a frame tagged `tag` (0: untagged) for `to`, sent through the MAC loopback.
class OstraFilters : public OstraPackets {
  protected:
    void StartFiltered(const std::string &faults = "\"switch_filters\": true") {
        OstraHmc::Open(faults);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
        ASSERT_EQ(VekReadAdapterMacAddress(handle_, station_), VEK_SUCCESS);
        seid_ = static_cast<UINT16>(_VekOstraInterface(handle_)->VsiSeid);
    }
    static std::vector<UINT8> Tagged(const UINT8 *to, UINT16 tag, UINT32 length = 100) {
        std::vector<UINT8> frame = Frame(length, static_cast<UINT8>(tag));
        std::copy(to, to + 6, frame.begin());
        if (tag != 0) {
            const UINT8 vlan[4] = {0x81, 0x00, static_cast<UINT8>(tag >> 8), static_cast<UINT8>(tag)};
            frame.insert(frame.begin() + 12, vlan, vlan + 4);
        }
        return frame;
    }
    // The frame as the receive path stores it once its tag is stripped.
    static std::vector<UINT8> Stripped(std::vector<UINT8> frame) {
        frame.erase(frame.begin() + 12, frame.begin() + 16);
        return frame;
    }
    // Sends the frame and answers what arrived: its bytes and receive flags, or nothing.
    std::optional<std::pair<std::vector<UINT8>, UINT32>> RoundTrip(const std::vector<UINT8> &frame) {
        std::vector<UINT8> copy = frame;
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, copy.data(), static_cast<UINT32>(copy.size()), 100, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> got(16384);
        UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
        if (VekReceiveDataOnQueue(handle_, 0, got.data(), &room, &flags) != VEK_SUCCESS) return std::nullopt;
        got.resize(room);
        return std::make_pair(got, flags);
    }
    // The tags of the VSI's MAC/VLAN filters for the station address.
    std::vector<UINT16> StationTags() const {
        std::vector<UINT16> tags;
        const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(seid_);
        if (vsi == nullptr) return tags;
        for (const std::array<uint8_t, 8> &entry : vsi->macvlans)
            if (std::equal(entry.begin(), entry.begin() + 6, station_)) tags.push_back(static_cast<UINT16>(entry[6] | entry[7] << 8));
        return tags;
    }
    UINT8 station_[6] = {};
    UINT16 seid_ = 0;
    const UINT8 foreign_[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

// Promiscuous modes 0 and 7 decide what a foreign unicast does; the station address passes untagged either way.
TEST_F(OstraFilters, PromiscuousModesDecideForeignFrames) {
    StartFiltered();
    EXPECT_TRUE(RoundTrip(Tagged(station_, 0)).has_value());
    EXPECT_FALSE(RoundTrip(Tagged(foreign_, 0)).has_value());
    ASSERT_EQ(VekSetPromiscuousMode(handle_, static_cast<VEK_PROMISCUOUS_MODE>(7)), VEK_SUCCESS);
    const auto passed = RoundTrip(Tagged(foreign_, 0));
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->first, Tagged(foreign_, 0));
    ASSERT_EQ(VekSetPromiscuousMode(handle_, static_cast<VEK_PROMISCUOUS_MODE>(0)), VEK_SUCCESS);
    EXPECT_FALSE(RoundTrip(Tagged(foreign_, 0)).has_value());
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(RoundTrip(Tagged(broadcast, 0)).has_value());
    ASSERT_EQ(VekSetPromiscuousMode(handle_, static_cast<VEK_PROMISCUOUS_MODE>(4)), VEK_SUCCESS);
    EXPECT_TRUE(RoundTrip(Tagged(broadcast, 0)).has_value());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// A card set up without fault switches has the switch's filters, as the firmware leaves them: the station's frame
// arrives, a foreign one does not. "switch_filters": false is the switch that filters nothing: the foreign frame
// then arrives on queue 0 as it was sent.
TEST_F(OstraFilters, TheSwitchFiltersWithoutAFaultSwitch) {
    StartFiltered("");
    EXPECT_TRUE(RoundTrip(Tagged(station_, 0)).has_value());
    EXPECT_FALSE(RoundTrip(Tagged(foreign_, 0)).has_value());
}
TEST_F(OstraFilters, TheSwitchThatFiltersNothingLetsEveryFrameIn) {
    StartFiltered("\"switch_filters\": false");
    const auto passed = RoundTrip(Tagged(foreign_, 0));
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->first, Tagged(foreign_, 0));
}

// VLAN filtering: 127 MAC/VLAN filters with tags 1-127 on the station address; tagged frames inside pass with the
// tag stripped into the receive flags, outside are dropped; disabling removes them all. The port-VLAN form adds
// exactly one filter with its tag and sets the VSI's port VLAN; disabling it takes the filter away again. The
// switch's default VLAN, 1, reaches the station address without any filter.
TEST_F(OstraFilters, VlanFilteringAddsTheRangeAndRemovesIt) {
    StartFiltered();
    EXPECT_FALSE(RoundTrip(Tagged(station_, 5)).has_value());
    const auto default_vlan = RoundTrip(Tagged(station_, 1));
    ASSERT_TRUE(default_vlan.has_value());
    EXPECT_EQ(default_vlan->second, 0x1u);  // the VSI strips no tag before VLAN filtering sets its VLAN mode
    EXPECT_EQ(default_vlan->first, Tagged(station_, 1));
    ASSERT_EQ(VekSetupVlanFiltering(handle_, TRUE), VEK_SUCCESS);
    std::vector<UINT16> tags = StationTags(), expected;
    for (UINT16 t = 1; t <= 127; ++t) expected.push_back(t);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, expected);
    const std::vector<std::string> log = sim::m502_log(kPort0);
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string &line) { return line.find("add macvlan 127") != std::string::npos; }),
              log.end());
    EXPECT_EQ(_VekOstraGetRxDescriptorType(handle_), static_cast<VEK_DESCRIPTOR_TYPE>(1));
    EXPECT_TRUE(VekIsVlanIdEnabled(handle_, 127));
    EXPECT_FALSE(VekIsVlanIdEnabled(handle_, 128));
    for (const UINT16 tag : {UINT16{1}, UINT16{5}, UINT16{127}}) {
        SCOPED_TRACE(tag);
        const auto got = RoundTrip(Tagged(station_, tag));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->second, 0x1u | UINT32{tag} << 16);
        EXPECT_EQ(got->first, Stripped(Tagged(station_, tag)));
    }
    EXPECT_FALSE(RoundTrip(Tagged(station_, 128)).has_value());
    EXPECT_FALSE(RoundTrip(Tagged(station_, 300)).has_value());

    ASSERT_EQ(VekSetupVlanFiltering(handle_, FALSE), VEK_SUCCESS);
    EXPECT_TRUE(StationTags().empty());
    EXPECT_FALSE(VekIsVlanIdEnabled(handle_, 5));
    EXPECT_FALSE(RoundTrip(Tagged(station_, 5)).has_value());

    ASSERT_EQ(_VekOstraSetupVlanFilteringEx(handle_, TRUE, TRUE, 300), VEK_SUCCESS);
    EXPECT_EQ(StationTags(), std::vector<UINT16>{300});
    const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(seid_);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->info[offsetof(ostra_aqc_vsi_properties_data, port_vlan_flags)], 0x1F);
    EXPECT_EQ(vsi->info[offsetof(ostra_aqc_vsi_properties_data, pvid)] | vsi->info[offsetof(ostra_aqc_vsi_properties_data, pvid) + 1] << 8, 300);
    // The port VLAN's tag handling (bits 4:3 of 0x1F) leaves the tag in the frame: nothing in the descriptor.
    const auto got = RoundTrip(Tagged(station_, 300));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, 0x1u);
    EXPECT_EQ(got->first, Tagged(station_, 300));
    // An untagged frame takes the port VLAN's tag on its way in and arrives with it; without the MAC loopback it
    // leaves for the wire tagged.
    const auto untagged = RoundTrip(Tagged(station_, 0));
    ASSERT_TRUE(untagged.has_value());
    EXPECT_EQ(untagged->second, 0x1u);
    std::vector<UINT8> with_port_tag = Tagged(station_, 0);
    const UINT8 pvid_tag[4] = {0x81, 0x00, 0x01, 0x2C};
    with_port_tag.insert(with_port_tag.begin() + 12, pvid_tag, pvid_tag + 4);
    EXPECT_EQ(untagged->first, with_port_tag);
    sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) & ~0x8000u);
    const size_t captured = sim::wire_captured(kPort0).size();
    EXPECT_FALSE(RoundTrip(Tagged(foreign_, 0)).has_value());
    ASSERT_EQ(sim::wire_captured(kPort0).size(), captured + 1);
    std::vector<UINT8> on_wire = Tagged(foreign_, 0);
    const UINT8 port_tag[4] = {0x81, 0x00, 0x01, 0x2C};
    on_wire.insert(on_wire.begin() + 12, port_tag, port_tag + 4);
    EXPECT_EQ(sim::wire_captured(kPort0).back(), on_wire);
    sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
    ASSERT_EQ(_VekOstraSetupVlanFilteringEx(handle_, FALSE, TRUE, 300), VEK_SUCCESS);
    EXPECT_TRUE(StationTags().empty());
    vsi = sim::m502_switch(kPort0).find_vsi(seid_);
    EXPECT_EQ(vsi->info[offsetof(ostra_aqc_vsi_properties_data, port_vlan_flags)], 3);
    EXPECT_FALSE(RoundTrip(Tagged(station_, 300)).has_value());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The own VSI's MAC/VLAN filters with the to-queue flag (0x8) send their frames (address and VLAN) to the queue they
// name, as the VMDq set-up expects; without the flag, or once removed, the filter no longer steers. A priority tag
// (VLAN 0) names no VLAN: under the VLAN filter range such a frame to the station address passes as untagged
// traffic, to a foreign address it is dropped.
TEST_F(OstraFilters, OwnFiltersSteerToTheirQueueAndPriorityTagsPassAsUntagged) {
    StartFiltered();
    ASSERT_EQ(VekSetCurrentRxQueue(handle_, 3), VEK_SUCCESS);
    ASSERT_EQ(VekSetCurrentRxQueue(handle_, 0), VEK_SUCCESS);
    const UINT8 pool[6] = {0x02, 0xA7, 0xE6, 0x40, 0x00, 0x10}, plain[6] = {0x02, 0xA7, 0xE7, 0x40, 0x00, 0x10};
    ostra_aqc_add_macvlan_element_data add[2] = {};
    std::copy(pool, pool + 6, add[0].mac_addr);
    std::copy(plain, plain + 6, add[1].mac_addr);
    for (ostra_aqc_add_macvlan_element_data &e : add) {
        e.vlan_tag = 1;
        e.queue_number = 3;
    }
    add[0].flags = 9;  // perfect match, to its queue
    add[1].flags = 1;  // perfect match only
    ASSERT_EQ(ostra_aq_add_macvlan(hw_, seid_, add, 2, nullptr), OSTRA_SUCCESS);
    // Sends the frame on queue 0 and answers the receive queue it arrived on (-1: none of 0 and 3).
    auto arrival = [this](std::vector<UINT8> frame) {
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        for (const UINT32 queue : {0u, 3u}) {
            std::vector<UINT8> got(16384);
            UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle_, queue, got.data(), &room, &flags) == VEK_SUCCESS) return static_cast<int>(queue);
        }
        return -1;
    };
    EXPECT_EQ(arrival(Tagged(pool, 1)), 3);
    EXPECT_EQ(arrival(Tagged(plain, 1)), 0);
    EXPECT_EQ(arrival(Tagged(pool, 2)), -1);  // another VLAN: no filter holds it
    ostra_aqc_remove_macvlan_element_data remove{};
    std::copy(pool, pool + 6, remove.mac_addr);
    remove.vlan_tag = 1;
    remove.flags = 1;
    ASSERT_EQ(ostra_aq_remove_macvlan(hw_, seid_, &remove, 1, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(arrival(Tagged(pool, 1)), -1);
    EXPECT_TRUE(sim::m502_switch(kPort0).find_vsi(seid_)->macvlan_to_queue.empty());

    ASSERT_EQ(VekSetupVlanFiltering(handle_, TRUE), VEK_SUCCESS);
    auto priority_tagged = [](const UINT8 *to) {
        std::vector<UINT8> frame = Tagged(to, 0);
        const UINT8 tag[4] = {0x81, 0x00, 0x00, 0x00};
        frame.insert(frame.begin() + 12, tag, tag + 4);
        return frame;
    };
    const auto got = RoundTrip(priority_tagged(station_));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, Tagged(station_, 0));  // the priority tag stripped
    EXPECT_FALSE(RoundTrip(priority_tagged(foreign_)).has_value());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// A range the firmware refuses is a failure (0xC5DA0A02), and no VLAN id reads enabled; a VSI update the firmware
// refuses fails before any filter is added.
TEST_F(OstraFilters, VlanFilteringReportsWhatTheFirmwareRefused) {
    StartFiltered("\"switch_filters\": true, \"switch_full\": true");
    EXPECT_EQ(VekSetupVlanFiltering(handle_, TRUE), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_FALSE(VekIsVlanIdEnabled(handle_, 1));
    TearDown();
    StartFiltered("\"switch_filters\": true, \"aq_error\": \"0x0211:1\"");
    EXPECT_EQ(_VekOstraSetupVlanFilteringEx(handle_, TRUE, TRUE, 7), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(StationTags().empty());
    EXPECT_FALSE(VekIsVlanIdEnabled(handle_, 7));
}

// The link settings an adapter opens with: the link capabilities advertised and forced, no flow control, no
// loopback, auto-negotiation only where the PHY abilities say so; a failed PHY-abilities read gives 0xC5DA0A02 and
// keeps what was filled.
TEST_F(OstraPackets, DefaultLinkSettingsFollowTheLinkCapabilities) {
    Open();
    VEK_SPEED_DUPLEX capabilities{};
    ASSERT_EQ(VekGetLinkCapabilities(handle_, &capabilities), VEK_SUCCESS);
    const VEK_LINK_SETTINGS &opened = handle_->LinkSettings;
    EXPECT_EQ(opened.Size, 32u);
    EXPECT_EQ(opened.AutoNegAdvertisedSpeedDuplex, capabilities);
    EXPECT_EQ(opened.ForcedSpeedDuplex, capabilities);
    EXPECT_EQ(opened.AutoNegAdvertisedFlowControl, VEK_FLOW_CONTROL_NONE);
    EXPECT_EQ(opened.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_TRUE(opened.WaitForAutoNegToComplete);
    EXPECT_FALSE(opened.AutoNegEnabled);  // the card's PHY abilities lack bit 0x10
    EXPECT_EQ(_VekOstraInterface(handle_)->Is40GbCapable,
              (static_cast<UINT32>(capabilities) & static_cast<UINT32>(VEK_SPEED_DUPLEX_40GB_FULL)) != 0);
    ostra_aqc_set_phy_config config{};
    config.abilities = 0x13;
    ASSERT_EQ(ostra_aq_set_phy_config(hw_, &config, nullptr), OSTRA_SUCCESS);
    VEK_LINK_SETTINGS settings{};
    std::memset(&settings, 0xA5, sizeof settings);
    ASSERT_EQ(_VekOstraSetDefaultLinkSettings(handle_, &settings), VEK_SUCCESS);
    EXPECT_TRUE(settings.AutoNegEnabled);
    EXPECT_EQ(static_cast<UINT32>(settings.AutoNegAdvertisedMode), 0u);
    TearDown();
    Open("\"aq_error\": \"0x0600:5\"");
    std::memset(&settings, 0xA5, sizeof settings);
    EXPECT_EQ(_VekOstraSetDefaultLinkSettings(handle_, &settings), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(settings.Size, 32u);
    EXPECT_TRUE(settings.AutoNegEnabled);
    EXPECT_EQ(settings.AutoNegAdvertisedFlowControl, VEK_FLOW_CONTROL_NONE);
}


// An adapter opened with transmit and receive reports the family's offloads and gets the TSO and time-sync
// defaults; the small answers are fixed.
TEST_F(OstraPackets, OffloadCapabilitiesAndDefaultsAtBringUp) {
    Open();
    EXPECT_EQ(static_cast<UINT32>(handle_->OffloadInfo.SupportedOffload), 0x09E120DDu);
    EXPECT_EQ(handle_->TsoInfo.Mss, 560u);
    EXPECT_EQ(handle_->TimesyncInfo.SystemTimerResolution.Value, 1600u);
    EXPECT_EQ(static_cast<UINT32>(handle_->TimesyncInfo.SystemTimerResolution.Unit), 1u);
    EXPECT_EQ(VekGetAdapterMsiXInterruptMask(handle_), 0xFFFFFFFFu);
    BOOLEAN hot = FALSE;
    EXPECT_EQ(VekCheckOverheating(handle_, &hot), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_TRUE(VekIsAnvmSupported(handle_));
}

// MSI and MSI-X come from the function's configuration space: MSI at its capability, MSI-X with the table's
// BAR and offset (with no "msix" entry, the upper half of the register BAR) and the family's vector mask.
TEST_F(OstraPackets, MsiAndMsiXCapabilitiesFromConfigurationSpace) {
    Open();
    UINT32 offset = 0;
    BOOLEAN present = FALSE;
    ASSERT_EQ(VekGetMsiCapabilities(handle_, &offset, &present), VEK_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(offset, 0x50u);
    UINT32 mask = 0, table_offset = 0xFFFF, capability = 0;
    VEK_PHYSICAL_ADDRESS table = 0;
    present = FALSE;
    ASSERT_EQ(VekGetMsiXCapabilities(handle_, &mask, &table, &table_offset, &capability, &present), VEK_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(capability, 0x70u);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    EXPECT_EQ(table_offset, 0x400000u) << "the upper half of the 8 MB register BAR";
    EXPECT_NE(table & ~VEK_PHYSICAL_ADDRESS{0xF}, 0u);
}

// RSS for the test: key registers from the core's key, 512 table entries naming queues 0-7 in turn with bit 16 of
// the filter control set, the packet-type enables, the VSI's queue mapping of eight queues; disabling clears the
// enables. A table of another size writes nothing (0xC5DA2026); a queue mapping the firmware refuses gives
// 0xC5DA0A02; a device without RSS answers 0xC5DA0003.
TEST_F(OstraPackets, RssSetUpWritesKeyTableAndEnables) {
    Open();
    ASSERT_EQ(hw_->dev_caps.rss_table_size, 512u);
    ASSERT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_SUCCESS);
    for (UINT32 i = 0; i < 10; ++i) {
        UINT32 key = 0;
        std::memcpy(&key, VekRssRandomKey + 4 * i, 4);
        EXPECT_EQ(Reg(0x244800 + 128 * i), key) << i;
    }
    for (UINT32 r = 0; r < 128; ++r) EXPECT_EQ(Reg(0x240000 + 128 * r), r % 2 == 0 ? 0x03020100u : 0x07060504u) << r;
    EXPECT_EQ(Reg(0x1C0AC0) & 0x10000, 0x10000u);
    EXPECT_EQ(Reg(0x245900), 0x80000000u);
    EXPECT_EQ(Reg(0x245980), 0x7A1Eu);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle_, 5), 5u);
    const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(static_cast<UINT16>(_VekOstraInterface(handle_)->VsiSeid));
    ASSERT_NE(vsi, nullptr);
    const size_t tc = offsetof(ostra_aqc_vsi_properties_data, tc_mapping);
    EXPECT_EQ((vsi->info[tc] | vsi->info[tc + 1] << 8) & 0xFFF, 0x600);
    UINT32 queues = 0, entries = 0;
    EXPECT_EQ(_VekGetRssHwSpecs(handle_, &queues, &entries), VEK_SUCCESS);
    EXPECT_EQ(queues, 8u);
    EXPECT_EQ(entries, 512u);
    ASSERT_EQ(_VekConfigureRssForTest(handle_, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x245900), 0u);
    EXPECT_EQ(Reg(0x245980), 0u);

    sim::register_write(kPort0, 0, 0x240000, 0xDEADBEEF);
    hw_->dev_caps.rss_table_size = 64;
    EXPECT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(Reg(0x240000), 0xDEADBEEFu);
    EXPECT_EQ(Reg(0x245980), 0u);
    hw_->dev_caps.rss = FALSE;
    EXPECT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(_VekGetRssHwSpecs(handle_, &queues, &entries), VEK_NOT_IMPLEMENTED);
    TearDown();
    Open("\"aq_error\": \"0x0211:1\"");
    EXPECT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_ADMIN_QUEUE_COMMAND_FAILED);
}

// The table size comes from the firmware's RSS capability: 128 entries fill 32 registers and leave the filter
// control's 512-entry bit clear; a size the hardware has no table for writes nothing (0xC5DA2026).
TEST_F(OstraPackets, RssTableSizeFollowsTheFirmwaresCapability) {
    struct Case {
        UINT32 size;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{128, VEK_SUCCESS}, Case{64, VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE},
                          Case{1024, VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE}}) {
        SCOPED_TRACE(::testing::Message() << c.size << " entries");
        if (handle_ != nullptr) TearDown();
        Open("\"rss_table_size\": " + std::to_string(c.size));
        EXPECT_EQ(hw_->dev_caps.rss_table_size, c.size);
        UINT32 queues = 0, entries = 0;
        EXPECT_EQ(_VekGetRssHwSpecs(handle_, &queues, &entries), VEK_SUCCESS);
        EXPECT_EQ(entries, c.size);
        for (UINT32 r = 0; r < 128; ++r) sim::register_write(kPort0, 0, 0x240000 + 128 * r, 0xDEADBEEF);
        sim::register_write(kPort0, 0, 0x1C0AC0, 0x10000);
        EXPECT_EQ(_VekConfigureRssForTest(handle_, TRUE), c.status);
        const UINT32 filled = c.status == VEK_SUCCESS ? c.size / 4 : 0;
        for (UINT32 r = 0; r < 128; ++r)
            EXPECT_EQ(Reg(0x240000 + 128 * r), r >= filled ? 0xDEADBEEFu : r % 2 == 0 ? 0x03020100u : 0x07060504u) << r;
        EXPECT_EQ(Reg(0x1C0AC0) & 0x10000, c.status == VEK_SUCCESS ? 0u : 0x10000u);
        EXPECT_EQ(Reg(0x245980), c.status == VEK_SUCCESS ? 0x7A1Eu : 0u);
    }
}

// RSS steering on the card: with the key registers holding the published verification key, the frames of the
// standard's IPv4 examples carry the published hashes (TCP over addresses and ports, other protocols over the
// addresses) in their receive descriptors with filter status 3; frames of 64 TCP flows land on queues 0-7 as the
// test's own Toeplitz computation says (table entry i names queue i AND 7); without the packet-type enables
// nothing is hashed; with "no_rss" the set-up answers 0xC5DA0003.
TEST_F(OstraPackets, RssSteersFlowsByTheToeplitzHash) {
    Start();
    ASSERT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_SUCCESS);
    for (UINT32 q = 0; q < 8; ++q) ASSERT_EQ(VekSetCurrentRxQueue(handle_, q), VEK_SUCCESS) << q;
    for (UINT32 i = 0; i < 10; ++i) {
        UINT32 word = 0;
        std::memcpy(&word, reftoeplitz::kVerificationKey.data() + 4 * i, 4);
        sim::register_write(kPort0, 0, 0x244800 + 128 * i, word);
    }
    // Sends the frame and takes it from `queue`: its hash (dword 1) and receive flags; nothing on the other queues.
    auto steered = [&](std::vector<UINT8> frame, UINT32 queue) -> std::optional<std::pair<UINT32, UINT32>> {
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> got(256);
        UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
        UINT8 descriptor[32] = {};
        if (VekReceiveDataAndDescriptorOnQueue(handle_, queue, got.data(), &room, &flags, descriptor) != VEK_SUCCESS) {
            for (UINT32 q = 0; q < 8; ++q) {
                UINT32 done = 0;
                EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle_, q, &done), VEK_SUCCESS);
                if (done != 0) ADD_FAILURE() << "the frame went to queue " << q << " not " << queue;
            }
            return std::nullopt;
        }
        EXPECT_EQ(room, frame.size());
        UINT64 q1 = 0;
        std::memcpy(&q1, descriptor + 8, 8);
        EXPECT_EQ((q1 >> 12) & 3, 3u);
        UINT32 hash = 0;
        std::memcpy(&hash, descriptor + 4, 4);
        EXPECT_EQ(hash, handle_->RssInfo.CurrentRssHash);
        return std::make_pair(hash, flags);
    };
    constexpr UINT32 kSource = 0x420995BB, kDestination = 0xA18E6450;  // 66.9.149.187 -> 161.142.100.80
    struct Published {
        UINT8 protocol;
        UINT32 hash;
    };
    for (const Published &v : {Published{6, 0x51CCC178}, Published{47, 0x323E8FC2}}) {
        SCOPED_TRACE(::testing::Message() << "protocol " << int{v.protocol});
        const auto got = steered(Ipv4(kSource, kDestination, v.protocol, 2794, 1766), v.hash & 7);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, v.hash);
        EXPECT_EQ(got->second, v.protocol == 6 ? 0x800001u : 0x1000001u);
    }
    for (UINT16 port = 1000; port < 1064; ++port) {
        const reftoeplitz::Flow flow = reftoeplitz::Ipv4Flow(kSource, kDestination, true, port, 80);
        const UINT32 hash = reftoeplitz::Hash(flow.Bytes.data(), flow.Length);
        const auto got = steered(Ipv4(kSource, kDestination, 6, port, 80), hash & 7);
        ASSERT_TRUE(got.has_value()) << port;
        EXPECT_EQ(got->first, hash) << port;
    }
    sim::register_write(kPort0, 0, 0x245900, 0);
    std::vector<UINT8> frame = Ipv4(kSource, kDestination, 6, 2794, 1766);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 90, 100, nullptr), VEK_SUCCESS);
    UINT32 room = 0, flags = 0;
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, nullptr, &room, &flags), VEK_SUCCESS);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    TearDown();
    Open("\"no_rss\": true");
    EXPECT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_NOT_IMPLEMENTED);
}

// Time stamps of PTP frames: with time stamps on, a PTP frame sent from a queue whose context asks for stamps and
// kept on the adapter by the switch latches the transmit stamp and a receive slot, both at the system time of its
// passage; reading frees them, a clear frees them too; other frames, or any frame with stamps off, latch nothing;
// with "no_ptp_stamp" both reads give 0xC5DA2030.
TEST_F(OstraPackets, PtpFrameThroughTheSwitchLatchesBothStamps) {
    for (const bool faulty : {false, true}) {
        SCOPED_TRACE(faulty ? "no_ptp_stamp" : "stamps latched");
        TearDown();
        Open(faulty ? "\"no_ptp_stamp\": true" : "", "0x5C28", 0xF1000000);
        handle_->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(handle_->OffloadInfo.EnabledOffload | 0x10000);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraSetupTimesyncOffload(handle_, TRUE, TRUE), VEK_SUCCESS);
        UINT8 station[6] = {};
        ASSERT_EQ(VekReadAdapterMacAddress(handle_, station), VEK_SUCCESS);
        auto pass = [&](UINT16 ethertype) {
            std::vector<UINT8> frame = Frame(90, 3, ethertype);
            std::copy(station, station + 6, frame.begin());
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 90, 100, nullptr), VEK_SUCCESS);
            std::vector<UINT8> got(128);
            UINT32 room = static_cast<UINT32>(got.size());
            ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
            EXPECT_EQ(room, 90u);
        };
        UINT64 before = 0, after = 0, tx = 0, rx = 0;
        ASSERT_EQ(VekTimesyncGetSystemTime(handle_, &before), VEK_SUCCESS);
        pass(0x88F7);
        ASSERT_EQ(VekTimesyncGetSystemTime(handle_, &after), VEK_SUCCESS);
        if (faulty) {
            EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &tx), VEK_NO_TIMESTAMP_FOUND);
            EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle_, &rx), VEK_NO_TIMESTAMP_FOUND);
            continue;
        }
        ASSERT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &tx), VEK_SUCCESS);
        ASSERT_EQ(VekTimesyncGetRxPacketTimestamp(handle_, &rx), VEK_SUCCESS);
        EXPECT_GE(tx, before);
        EXPECT_LE(rx, after);
        EXPECT_LE(tx, rx);
        EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &tx), VEK_NO_TIMESTAMP_FOUND);
        EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle_, &rx), VEK_NO_TIMESTAMP_FOUND);
        pass(0x0800);
        EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle_), VEK_NO_TIMESTAMP_FOUND);
        EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle_), VEK_NO_TIMESTAMP_FOUND);
        // Two PTP frames: the transmit slot keeps the first, the receive side fills two of its four slots.
        pass(0x88F7);
        pass(0x88F7);
        EXPECT_EQ(Reg(0x85140), 0x3u);
        EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle_), VEK_SUCCESS);
        EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle_), VEK_SUCCESS);
        EXPECT_EQ(Reg(0x85140), 0u);
        EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &tx), VEK_NO_TIMESTAMP_FOUND);
        ASSERT_EQ(_VekOstraSetupTimesyncOffload(handle_, FALSE, FALSE), VEK_SUCCESS);
        pass(0x88F7);
        EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &tx), VEK_NO_TIMESTAMP_FOUND);
        EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle_, &rx), VEK_NO_TIMESTAMP_FOUND);
    }
}

// The second generation steers by what the firmware holds: the key set for the VSI and the PF table naming queues
// 0-7, which the lookup-table registers show (the table query reads them); frames of many flows land where the
// test's own hash under the library's key says.
TEST_F(OstraPackets, RssOnTheSecondGenerationSteersByTheFirmwaresKeyAndTable) {
    // The m503 itself, frames to the station address coming back through the switch.
    ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-hmc", "0x5D40", "m503", "", "", 0xF1000000));
    hw_ = &_VekOstraInterface(handle_)->Shared;
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    UINT8 station[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle_, station), VEK_SUCCESS);
    ASSERT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_SUCCESS);
    for (UINT32 q = 0; q < 8; ++q) ASSERT_EQ(VekSetCurrentRxQueue(handle_, q), VEK_SUCCESS) << q;
    for (const UINT32 index : {0u, 5u, 13u, 511u}) EXPECT_EQ(_VekOstraGetQueueFromRDTable(handle_, index), index & 7) << index;
    EXPECT_EQ(sim::register_read(kPort0, 0, 0x240080), 0x07060504u);
    UINT32 used = 0;
    for (UINT16 port = 2000; port < 2064; ++port) {
        const reftoeplitz::Flow flow = reftoeplitz::Ipv4Flow(0x0A000001, 0x0A000002, true, port, 443);
        const UINT32 hash = reftoeplitz::Hash(flow.Bytes.data(), flow.Length, VekRssRandomKey, 40);
        std::vector<UINT8> frame = Ipv4(0x0A000001, 0x0A000002, 6, port, 443);
        std::copy(station, station + 6, frame.begin());
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 90, 100, nullptr), VEK_SUCCESS);
        std::vector<UINT8> got(128);
        UINT32 room = static_cast<UINT32>(got.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle_, hash & 7, got.data(), &room, &flags), VEK_SUCCESS) << port;
        EXPECT_EQ(handle_->RssInfo.CurrentRssHash, hash) << port;
        used |= 1u << (hash & 7);
    }
    EXPECT_EQ(used, 0xFFu);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// The second generation sets key and table through the firmware: the VSI's key and the PF table naming queues 0-7.
TEST_F(OstraPackets, RssOnTheSecondGenerationGoesThroughTheFirmware) {
    Open("", "0x5D40");
    ASSERT_EQ(_VekConfigureRssForTest(handle_, TRUE), VEK_SUCCESS);
    const std::array<uint8_t, sim::AqSwitch::RSS_PF_LUT_BYTES> &lut = sim::m502_switch(kPort0).pf_rss_lut(0);
    for (UINT32 i = 0; i < hw_->dev_caps.rss_table_size && i < lut.size(); ++i) EXPECT_EQ(lut[i], i & 7) << i;
    const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(static_cast<UINT16>(_VekOstraInterface(handle_)->VsiSeid));
    ASSERT_NE(vsi, nullptr);
    EXPECT_TRUE(std::equal(VekRssRandomKey, VekRssRandomKey + 40, vsi->rss_key.begin()));
    EXPECT_TRUE(std::all_of(vsi->rss_key.begin() + 40, vsi->rss_key.end(), [](uint8_t b) { return b == 0; }));
}

// Offload switching: the transmit checksums send the MAC configuration and set the port's checksum bit; the steps
// run in order and the first failure is the answer (RSS failing before time stamps go off successfully; a MAC
// configuration the firmware refuses); a request equal to the enabled set changes nothing.
TEST_F(OstraPackets, OffloadSwitchingAnswersTheFirstFailure) {
    Open();
    const UINT32 port = hw_->port;
    const UINT32 reg = _VekOstraInterface(handle_)->Is40GbCapable ? 0x1E2000 + 4 * port : 0x1E3560 + 4 * port;
    const UINT32 bit = _VekOstraInterface(handle_)->Is40GbCapable ? 0x400 : 0x8;
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(0xD)), VEK_SUCCESS);
    EXPECT_EQ(Reg(reg) & bit, bit);
    const std::vector<sim::AqCommand> sent = sim::m502_commands(kPort0);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const sim::AqCommand &c) { return c.desc.opcode == 0x0603; }), 1);
    // Time stamps on, then RSS on while the device has none and time stamps off in one request.
    ASSERT_EQ(VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x10000)), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x1E4200) >> 31, 1u);
    hw_->dev_caps.rss = FALSE;
    EXPECT_EQ(VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1000000)), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Reg(0x1E4200) >> 31, 0u);
    EXPECT_EQ(Reg(0x85020) >> 31, 0u);
    TearDown();
    Open("\"aq_error\": \"0x0603:5\"");
    EXPECT_EQ(VekSetOffloadMode(handle_, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1)), VEK_ADMIN_QUEUE_COMMAND_FAILED);
}

// The packet context: a context differing only in its payload length keeps the caller's UpdatedContext; any other
// difference marks it updated. FCoE filtering sets its controls; disabling answers 0xC5DA0003.
TEST_F(OstraPackets, PacketContextAndFcoeFiltering) {
    Open();
    VEK_PACKET_CONTEXT_INFO context = handle_->PacketContextInfo;
    context.PayLength = 1234;
    context.UpdatedContext = FALSE;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle_, &context), VEK_SUCCESS);
    EXPECT_EQ(handle_->PacketContextInfo.PayLength, 1234);
    EXPECT_FALSE(handle_->PacketContextInfo.UpdatedContext);
    context.Mss = 1000;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle_, &context), VEK_SUCCESS);
    EXPECT_TRUE(handle_->PacketContextInfo.UpdatedContext);

    const UINT32 seid = _VekOstraInterface(handle_)->VsiSeid;
    sim::register_write(kPort0, 0, 0x269BA4, 0xFF);
    sim::register_write(kPort0, 0, 0x245700, 0xABCDEFFF);
    ASSERT_EQ(VekEnableRxFcoeFiltering(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x1C0AC0) & 0x40000, 0x40000u);
    EXPECT_EQ(Reg(0x245980) & 0x30, 0x30u);
    EXPECT_EQ(Reg(0x269BA4), 0xFBu);
    EXPECT_EQ(Reg(0x245700), 0xABCDEF11u);
    EXPECT_EQ(Reg(0x205800 + 4 * seid) & 0x800, 0x800u);
    EXPECT_EQ(VekEnableRxFcoeFiltering(handle_, FALSE), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Reg(0x245980) & 0x30, 0u);
}

// FCoE enabling skips the write of a step whose read failed and answers the first failed read, though later
// steps read well (the last read alone would read as success).
TEST_F(OstraPackets, FcoeEnablingAnswersTheFirstFailedRead) {
    static UINT32 failing = 0;
    struct Case {
        UINT32 reg;
        std::array<UINT32, 4> after;  // 0x1C0AC0 bit 18, 0x269BA4, 0x245700, 0x205800 + 4 x seid bit 11
    };
    for (const Case &c : {Case{0x1C0AC0, {0, 0xFBu, 0xABCDEF11u, 0x800}},
                          Case{0x269BA4, {0x40000, 0xFFu, 0xABCDEF11u, 0x800}},
                          Case{0x245700, {0x40000, 0xFBu, 0xABCDEFFFu, 0x800}}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.reg);
        if (handle_ != nullptr) TearDown();
        Open();
        const UINT32 seid = _VekOstraInterface(handle_)->VsiSeid;
        sim::register_write(kPort0, 0, 0x269BA4, 0xFF);
        sim::register_write(kPort0, 0, 0x245700, 0xABCDEFFF);
        sim::register_write(kPort0, 0, 0x1C0AC0, Reg(0x1C0AC0) & ~0x40000u);
        failing = c.reg;
        handle_->NdiFunctions.VekFuncReadMacRegister32 = [](VEK_ADAPTER_HANDLE h, VEK_REGISTER reg, UINT32 *value) {
            return reg == failing ? VEK_INVALID_MAC_REGISTER : _VekOstraReadMacRegister32(h, reg, value);
        };
        EXPECT_EQ(VekEnableRxFcoeFiltering(handle_, TRUE), VEK_INVALID_MAC_REGISTER);
        EXPECT_EQ(Reg(0x1C0AC0) & 0x40000, c.after[0]);
        EXPECT_EQ(Reg(0x269BA4), c.after[1]);
        EXPECT_EQ(Reg(0x245700), c.after[2]);
        EXPECT_EQ(Reg(0x205800 + 4 * seid) & 0x800, c.after[3]);
        EXPECT_EQ(Reg(0x245980) & 0x30, 0x30u) << "the packet-type enables are set whatever the reads gave";
    }
}

// The card's checker names transmit descriptors without data: a context descriptor followed by another, a data
// descriptor of length 0, a context descriptor left before the tail.
TEST_F(OstraPackets, TheCardNamesTransmitDescriptorsWithoutData) {
    Start();
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
    VEK_GENERIC_DESCRIPTOR context{};
    context.HighPart = 0x1;
    VEK_GENERIC_DESCRIPTOR empty{};
    empty.HighPart = 0x10;  // end of packet, no buffer
    ASSERT_EQ(VekTransmitDescriptorOnQueue(handle_, 0, &context), VEK_SUCCESS);
    ASSERT_EQ(VekTransmitDescriptorOnQueue(handle_, 0, &context), VEK_SUCCESS);
    ASSERT_EQ(VekTransmitDescriptorOnQueue(handle_, 0, &empty), VEK_SUCCESS);
    auto named = [](const std::string &text) {
        const std::vector<std::string> problems = sim::m502_log_problems(kPort0);
        return std::any_of(problems.begin(), problems.end(), [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(named("context descriptor 1 of transmit queue 0 follows a context descriptor"));
    EXPECT_TRUE(named("data descriptor 2 of transmit queue 0 with length 0"));
    EXPECT_FALSE(named("without data"));
    ASSERT_EQ(VekTransmitDescriptorOnQueue(handle_, 0, &context), VEK_SUCCESS);
    sim::register_write(kPort0, 0, 0x108000, _VekOstraInterface(handle_)->TxControl[0].TxNextAvailDesc);
    EXPECT_TRUE(named("context descriptor before the tail of transmit queue 0 without data"));
}


// Statistics asked with a handle the core does not know fill nothing and say so (0xC5DA2001).
TEST_F(OstraPackets, StatisticsRefuseAHandleTheCoreDoesNotKnow) {
    Open();
    static VEK_ADAPTER_STRUCTURE stranger{};
    std::vector<UINT8> buffer(sizeof(OSTRA_HW_STATS), 0xA5);
    EXPECT_EQ(_VekOstraGetAdapterStatistics(&stranger, buffer.data(), static_cast<UINT32>(buffer.size())), 0xC5DA2001u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](UINT8 b) { return b == 0xA5; }));
    EXPECT_EQ(_VekOstraGetAdapterStatistics(handle_, buffer.data(), static_cast<UINT32>(buffer.size())), VEK_SUCCESS);
}


// Wake-up: the filters armed through the firmware's register access (magic packet 2, all 11, any other 1); a magic
// packet for the station address arriving while armed reports the magic-packet cause, one for another address
// nothing; clearing empties the status; a NULL status gives 1.
TEST_F(OstraPackets, WakeUpFiltersAndAMagicPacket) {
    Start();
    UINT8 station[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle_, station), VEK_SUCCESS);
    auto magic = [](const UINT8 *address) {
        std::vector<UINT8> frame = Frame(14 + 6 + 96 + 10, 3, 0x0842);
        std::fill(frame.begin() + 14, frame.begin() + 20, 0xFF);
        for (UINT32 r = 0; r < 16; ++r) std::copy(address, address + 6, frame.begin() + 20 + 6 * r);
        return frame;
    };
    EXPECT_EQ(VekGetWakeUpStatus(handle_, nullptr), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekSetWakeUpFilters(handle_, VEK_WAKEUP_MAG_BIT), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x6B400), 2u);
    EXPECT_EQ(Reg(0xB8080) & 0x1, 0x1u);
    EXPECT_EQ(Reg(0x6B200) & 0x20, 0x20u);
    EXPECT_EQ(Reg(0x6C800) & 0x1, 0x1u);
    const UINT8 other[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    for (const UINT8 *address : {other, static_cast<const UINT8 *>(station)}) {
        std::vector<UINT8> frame = magic(address);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), static_cast<UINT32>(frame.size()), 100, nullptr),
                  VEK_SUCCESS);
        VEK_WAKEUP_STATUS status = VEK_WAKEUP_FILTERS_NONE;
        ASSERT_EQ(VekGetWakeUpStatus(handle_, &status), VEK_SUCCESS);
        EXPECT_EQ(static_cast<UINT32>(status), address == other ? 0u : 2u);
    }
    ASSERT_EQ(VekClearWakeUpStatus(handle_), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x6B600), 0u);
    VEK_WAKEUP_STATUS status = VEK_WAKEUP_FILTERS_NONE;
    ASSERT_EQ(VekGetWakeUpStatus(handle_, &status), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(status), 0u);
    ASSERT_EQ(VekSetWakeUpFilters(handle_, VEK_WAKEUP_FILTERS_ALL), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x6B400), 11u);
    ASSERT_EQ(VekSetWakeUpFilters(handle_, VEK_WAKEUP_BC_BIT), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x6B400), 1u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

// Queue numbers past the function's counts are refused by the enable, the disable and the status query: receive
// queue 0x2000's enable register would be queue 0's receive tail, which a disable would take down by one.
TEST_F(OstraPackets, QueueNumbersPastTheCountsAreRefused) {
    Start();
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle_);
    ASSERT_EQ(Reg(0x128000), 63u);
    EXPECT_EQ(VekDisableRxQueue(handle_, 0x2000), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekDisableQueue(handle_, 0x2000, VEK_RX_QUEUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekEnableQueue(handle_, 0x2000, VEK_RX_QUEUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Reg(0x128000), 63u);
    EXPECT_EQ(_VekEnableQueue(handle_, iface->NumberOfTxQueues, VEK_TX_QUEUE), VEK_INVALID_PARAMETER);
    EXPECT_FALSE(VekIsQueueEnabled(handle_, 0x2000, FALSE));
    EXPECT_TRUE(VekIsQueueEnabled(handle_, 0, FALSE));
}

// A receive queue made current before a stop keeps its ring; the start sets it up again with queue 0, so making it
// current afterwards enables it on its ring (its context went with the cache at the stop: the enable alone fails).
TEST_F(OstraPackets, AReceiveQueueWithARingRunsAgainAfterAStopAndStart) {
    Start();
    ASSERT_EQ(VekSetCurrentRxQueue(handle_, 2), VEK_SUCCESS);
    ASSERT_EQ(VekStopAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekSetCurrentRxQueue(handle_, 2), VEK_SUCCESS);
    EXPECT_TRUE(VekIsQueueEnabled(handle_, 2, FALSE));
    ostra_hmc_obj_rxq rx{};
    ASSERT_EQ(ostra_get_lan_rx_queue_context(hw_, 2, &rx), OSTRA_SUCCESS);
    EXPECT_EQ(rx.base, _VekOstraInterface(handle_)->RxControl[2].RxDescPhysical >> 7);
    EXPECT_EQ(VekSetCurrentRxQueue(handle_, 0), VEK_SUCCESS);
}

// ---- LEDs: the GPIO pins of the port that carry the LED function (bits 9:7 001, "led_pin_function") --------------

// Virtual functions of a PF whose queues 2 and 3 run (rings set up by the PF): each VF takes one queue pair past
// its number, a VSI on the one VEB the first creation added, a MAC/VLAN filter naming its queue.
class OstraVf : public OstraPackets {
  protected:
    void StartPf(const std::string &faults = "") {
        Open(faults);
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::register_write(kPort0, 0, 0x1E2000, sim::register_read(kPort0, 0, 0x1E2000) | 0x8000);
        for (const UINT32 q : {2u, 3u}) {
            ASSERT_EQ(VekSetCurrentTxQueue(handle_, q), VEK_SUCCESS);
            ASSERT_EQ(VekSetCurrentRxQueue(handle_, q), VEK_SUCCESS);
        }
        ASSERT_EQ(VekSetCurrentTxQueue(handle_, 0), VEK_SUCCESS);
        ASSERT_EQ(VekSetCurrentRxQueue(handle_, 0), VEK_SUCCESS);
    }
    // The switch elements of a type this function added.
    static std::vector<UINT16> Added(UINT8 type) {
        std::vector<UINT16> seids;
        for (const auto &[seid, element] : sim::m502_switch(kPort0).elements())
            if (element.type == type && !element.own && element.owner == 0) seids.push_back(seid);
        return seids;
    }
};

// VF 1 takes queue 2 and VF 2 queue 3; one VEB serves both, each VSI names its VF; a frame to VF 1's address
// (all zero: never set) lands on queue 2; releasing both leaves no VF VSI and, with the PF, no DMA block.
TEST_F(OstraVf, EachVfTakesAQueueAVsiAndItsFrames) {
    StartPf();
    ASSERT_GE(_VekOstraInterface(handle_)->NumberOfTxQueues, 8u);
    VEK_VF_ADAPTER_HANDLE vf1 = nullptr, vf2 = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf1, 0), VEK_SUCCESS);
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 2, &vf2, 0), VEK_SUCCESS);
    ASSERT_NE(vf1, nullptr);
    EXPECT_EQ(vf1->PfHandle, handle_);
    UINT32 queue = 0;
    ASSERT_EQ(_VekVfGetCurrentTxQueue(vf1, &queue), VEK_SUCCESS);
    EXPECT_EQ(queue, 2u);
    ASSERT_EQ(_VekVfGetCurrentRxQueue(vf2, &queue), VEK_SUCCESS);
    EXPECT_EQ(queue, 3u);
    const std::vector<UINT16> vebs = Added(sim::AqSwitch::ELEMENT_VEB);
    ASSERT_EQ(vebs.size(), 1u);
    EXPECT_EQ(_VekOstraInterface(handle_)->VebCtx.seid, vebs[0]);
    std::vector<UINT8> vf_numbers;
    for (const sim::AqCommand &c : sim::m502_commands(kPort0))
        if (c.desc.opcode == 0x0210) {
            EXPECT_EQ(c.desc.param[0] & 0xFFFF, vebs[0]);
            vf_numbers.push_back(reinterpret_cast<const UINT8 *>(c.desc.param)[4]);
        }
    EXPECT_EQ(vf_numbers, (std::vector<UINT8>{1, 2}));
    EXPECT_EQ(Added(sim::AqSwitch::ELEMENT_VSI).size(), 2u);

    std::vector<UINT8> frame = Frame(100, 7);
    std::fill(frame.begin(), frame.begin() + 6, UINT8{0});
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), 100, 100, nullptr), VEK_SUCCESS);
    std::vector<UINT8> got(128);
    UINT32 room = static_cast<UINT32>(got.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle_, 2, got.data(), &room, nullptr), VEK_SUCCESS);
    EXPECT_EQ(room, 100u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));

    EXPECT_EQ(_VekVfReleaseAdapter(vf1), VEK_SUCCESS);
    EXPECT_EQ(_VekVfReleaseAdapter(vf2), VEK_SUCCESS);
    EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VSI).empty());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

// A creation that fails after the VEB was added takes it away again and leaves the core's record to the core; a PF
// with 4 transmit queues has no queue for VF 2 (0xC5DA8001).
TEST_F(OstraVf, FailedCreationUndoesWhatItBuilt) {
    StartPf();
    VEK_OSTRA_INTERFACE *pf = _VekOstraInterface(handle_);
    const UINT32 queues = pf->NumberOfTxQueues;
    pf->NumberOfTxQueues = 4;
    VEK_VF_ADAPTER_HANDLE vf = nullptr;
    EXPECT_EQ(_VekVfInitializeAdapter(handle_, 2, &vf, 0), VEK_INITIALIZATION_FAILED);
    pf->NumberOfTxQueues = queues;
    EXPECT_EQ(vf, nullptr);
    EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VEB).empty());
    EXPECT_FALSE(pf->IsVebEnabled);
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 2, &vf, 0), VEK_SUCCESS);
    EXPECT_EQ(Added(sim::AqSwitch::ELEMENT_VEB).size(), 1u);
    // Freed queue pairs leave the VF without a current queue.
    EXPECT_EQ(_VekVfFreeTransmitResources(vf), VEK_SUCCESS);
    EXPECT_EQ(_VekVfFreeReceiveResources(vf), VEK_SUCCESS);
    UINT32 queue = 0;
    EXPECT_EQ(_VekVfGetCurrentTxQueue(vf, &queue), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VSI).empty());
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
}

// The release takes down whatever the caller left, in any order of frees: transmit and receive freed in either
// order, either alone, or neither. Each free answers 0, the release answers 0, and afterwards the switch's elements
// and filters and every queue enable are as before the VF was made (the bridge, added for the first VF, stays with
// the PF for the next); a new VF is made on the same queue.
TEST_F(OstraVf, ReleaseTakesDownWhatAnyOrderOfFreesLeft) {
    StartPf();
    VEK_OSTRA_INTERFACE *pf = _VekOstraInterface(handle_);
    // The VF's queue has its rings from the PF's start, and stands disabled until the VF takes it.
    ASSERT_EQ(_VekDisableQueue(handle_, 2, VEK_TX_QUEUE), VEK_SUCCESS);
    ASSERT_EQ(_VekDisableQueue(handle_, 2, VEK_RX_QUEUE), VEK_SUCCESS);
    struct State {
        std::map<UINT16, UINT8> elements;
        std::map<UINT16, std::vector<std::array<UINT8, 8>>> filters;
        std::vector<bool> enabled;
    };
    auto state = [&] {
        State now;
        for (const auto &[seid, element] : sim::m502_switch(kPort0).elements()) {
            if (seid == pf->VebCtx.seid && pf->IsVebEnabled) continue;  // the PF's bridge, kept for the next VF
            now.elements[seid] = element.type;
            if (const sim::AqSwitch::Vsi *vsi = sim::m502_switch(kPort0).find_vsi(seid)) now.filters[seid] = vsi->macvlans;
        }
        for (UINT32 q = 0; q < pf->NumberOfTxQueues; ++q) now.enabled.push_back(_VekOstraIsQueueEnabled(handle_, q, TRUE));
        for (UINT32 q = 0; q < pf->NumberOfRxQueues; ++q) now.enabled.push_back(_VekOstraIsQueueEnabled(handle_, q, FALSE));
        return now;
    };
    const State before = state();
    struct Order {
        const char *name;
        std::vector<bool> frees;  // true: transmit, false: receive
    };
    for (const Order &order : {Order{"receive then transmit", {false, true}}, Order{"transmit then receive", {true, false}},
                               Order{"receive only", {false}}, Order{"transmit only", {true}}, Order{"none", {}}}) {
        SCOPED_TRACE(order.name);
        VEK_VF_ADAPTER_HANDLE vf = nullptr;
        ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
        UINT32 queue = 0;
        ASSERT_EQ(_VekVfGetCurrentTxQueue(vf, &queue), VEK_SUCCESS);
        EXPECT_EQ(queue, 2u);
        EXPECT_EQ(Added(sim::AqSwitch::ELEMENT_VSI).size(), 1u);
        EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 2, TRUE));
        EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 2, FALSE));
        for (const bool transmit : order.frees)
            EXPECT_EQ(transmit ? _VekVfFreeTransmitResources(vf) : _VekVfFreeReceiveResources(vf), VEK_SUCCESS)
                << (transmit ? "transmit" : "receive");
        // A half given back once is not given back again.
        for (const bool transmit : order.frees)
            EXPECT_EQ(transmit ? _VekVfFreeTransmitResources(vf) : _VekVfFreeReceiveResources(vf),
                      VEK_INITIALIZATION_FAILED);
        EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
        EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VSI).empty());
        const State after = state();
        EXPECT_EQ(after.elements, before.elements);
        EXPECT_EQ(after.filters, before.filters);
        EXPECT_EQ(after.enabled, before.enabled);
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    }
}

// VF numbers and queue counts whose range wraps past 32 bits are refused: VF 0xFFFFFFFF would take the PF's own
// queue 0 (and release would take it out of service), VF 257 would program VF 1's receive admin-queue base, a
// message to VF 0x10001 would reach VF 1, and a count of 2^31 for VF 1 would report pairs it never took. Nothing is added to the switch, the PF's queue keeps
// running and no VF register is written.
TEST_F(OstraVf, VfNumbersAndCountsThatWrapAreRefused) {
    StartPf();
    const UINT32 vf1ReceiveBase = Reg(0x80C00 + 4);
    for (const UINT32 id : {0xFFFFFFFFu, 257u}) {
        SCOPED_TRACE(id);
        VEK_VF_ADAPTER_HANDLE vf = nullptr;
        EXPECT_NE(_VekVfInitializeAdapter(handle_, id, &vf, 1), VEK_SUCCESS);
        EXPECT_EQ(vf, nullptr);
        if (vf != nullptr) {
            EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
        }
        EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VSI).empty());
        EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, TRUE));
        EXPECT_TRUE(_VekOstraIsQueueEnabled(handle_, 0, FALSE));
        EXPECT_EQ(Reg(0x80C00 + 4), vf1ReceiveBase);
    }
    VEK_VF_ADAPTER_HANDLE vf = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
    // A message to VF 0x10001 is not one to VF 1.
    UINT8 message[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(_VekVfSendMessageToVf(handle_, 0x10001, message, sizeof message), VEK_INVALID_PARAMETER);
    UINT8 got[64] = {};
    UINT16 length = sizeof got;
    EXPECT_EQ(_VekVfReceiveMessageFromVf(handle_, got, &length), VEK_NO_RECEIVE_IS_PENDING);
    ASSERT_EQ(_VekVfFreeTransmitResources(vf), VEK_SUCCESS);
    ASSERT_EQ(_VekVfFreeReceiveResources(vf), VEK_SUCCESS);
    EXPECT_EQ(_VekVfAllocateTransmitResources(vf, 0x80000000u, nullptr), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekVfAllocateReceiveResources(vf, 0x80000000u, nullptr), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
    EXPECT_TRUE(Added(sim::AqSwitch::ELEMENT_VSI).empty());
}

// A reset takes the bridge away: the next VF creation adds one again instead of hanging its VSI from seid 0 (which
// the switch refuses, 0xC5DA8001).
TEST_F(OstraVf, AVfAfterAResetGetsANewBridge) {
    StartPf();
    VEK_VF_ADAPTER_HANDLE vf = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
    ASSERT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    vf = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
    EXPECT_NE(_VekOstraInterface(handle_)->VebCtx.seid, 0u);
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
}

// The VF admin queue: built with 100 entries through the PF's VF registers; the same size again 0xC5DA0A00; another
// size takes it down, and the next set-up builds it again; the release leaves no ring behind.
TEST_F(OstraVf, AdminQueueIsBuiltTakenDownAndBuiltAgain) {
    StartPf();
    VEK_VF_ADAPTER_HANDLE vf = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
    ASSERT_EQ(_VekVfInitializeAdminQ(vf, 100), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x81800 + 4), 0x80000000u | 100);
    EXPECT_EQ(Reg(0x81C00 + 4), 0x80000000u | 100);
    const VEK_OSTRA_VF_INTERFACE *vfi = static_cast<VEK_OSTRA_VF_INTERFACE *>(vf->VfAdapterInterface);
    EXPECT_EQ(static_cast<UINT64>(Reg(0x81000 + 4)) << 32 | Reg(0x80800 + 4), vfi->Shared.aq.asq.desc_buf.pa);
    EXPECT_EQ(vfi->Shared.aq.asq.tail, 0x82800u + 4);
    // A queue that has its entries is not built over.
    EXPECT_EQ(_VekOstraVfInitializeAdminSendQ(vf), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekOstraVfInitializeAdminReceiveQ(vf), VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekVfInitializeAdminQ(vf, 100), VEK_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(_VekVfInitializeAdminQ(vf, 50), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x81800 + 4), 0u);
    EXPECT_FALSE(vfi->IsAqEnabled);
    EXPECT_EQ(_VekVfInitializeAdminQ(vf, 50), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x81800 + 4), 0x80000000u | 50);
    // Each queue is built alone: the receive queue without the send queue.
    ASSERT_EQ(_VekOstraVfShutdownAdminQ(vf), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraVfInitializeAdminReceiveQ(vf), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x81C00 + 4), 0x80000000u | 50);
    EXPECT_EQ(static_cast<UINT64>(Reg(0x81400 + 4)) << 32 | Reg(0x80C00 + 4), vfi->Shared.aq.arq.desc_buf.pa);
    EXPECT_EQ(Reg(0x81800 + 4), 0u);
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
    VekReleaseAdapter(handle_);
    handle_ = nullptr;
    hw_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

// Messages: one sent to VF 1 comes back from its peer through the VF-to-PF receive, which copies no more than the
// caller's buffer holds and reports what it copied; with "vf_peer_silent" the receive gives its last status after ten
// tries 10 ms apart.
TEST_F(OstraVf, MessagesToAVfComeBackFromItsPeer) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent peer" : "answering peer");
        TearDown();
        StartPf(silent ? "\"vf_peer_silent\": true" : "");
        VEK_VF_ADAPTER_HANDLE vf = nullptr;
        ASSERT_EQ(_VekVfInitializeAdapter(handle_, 1, &vf, 0), VEK_SUCCESS);
        UINT8 message[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ASSERT_EQ(_VekVfSendMessageToVf(handle_, 1, message, sizeof message), VEK_SUCCESS);
        UINT8 got[64] = {};
        UINT16 length = sizeof got;
        const uint64_t start = sim::now_ns();
        if (silent) {
            EXPECT_EQ(_VekVfReceiveMessageFromVf(handle_, got, &length), VEK_NO_RECEIVE_IS_PENDING);
            EXPECT_GE(sim::now_ns() - start, 100'000'000u);
        } else {
            ASSERT_EQ(_VekVfReceiveMessageFromVf(handle_, got, &length), VEK_SUCCESS);
            EXPECT_EQ(length, sizeof message);
            EXPECT_EQ(std::memcmp(got, message, sizeof message), 0);
            ASSERT_EQ(_VekVfSendMessageToVf(handle_, 1, message, sizeof message), VEK_SUCCESS);
            std::memset(got, 0, sizeof got);
            length = 5;
            ASSERT_EQ(_VekVfReceiveMessageFromVf(handle_, got, &length), VEK_SUCCESS);
            EXPECT_EQ(length, 5u);
            EXPECT_EQ(std::memcmp(got, message, 5), 0);
            EXPECT_EQ(got[5], 0u);
        }
        EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);
    }
}

class OstraLeds : public OstraHmc {
  protected:
    static constexpr UINT32 kPin22 = 0x88100 + 4 * 22, kPin23 = 0x88100 + 4 * 23;
    static constexpr UINT64 kMs = 1000000;
    // Each write to an LED pin since `from`: pin, value and the virtual time after `start` in ms.
    static std::vector<std::array<UINT64, 3>> Changes(UINT64 start, size_t from = 0) {
        std::vector<std::array<UINT64, 3>> out;
        const std::vector<sim::M502LedChange> all = sim::m502_led_changes(kPort0);
        for (size_t i = from; i < all.size(); ++i)
            out.push_back({all[i].pin, all[i].value, (all[i].ns - start) / kMs});
        return out;
    }
};

// Blinking 2 s at 500 ms through either slot switches port 0's LED on, off, on, off at 500 ms steps, then on, then
// back to the value saved at the start; port 1's LED is never written and the card sees no violation.
TEST_F(OstraLeds, BlinkSwitchesFourTimesAndRestoresTheSavedValue) {
    Open("\"led_pin_function\": true");
    const UINT32 saved = Reg(kPin22);
    ASSERT_EQ(saved, 0x1080u);
    for (auto blink : {&VekBlinkAdapterLeds, &VekBlinkAdapterLed}) {
        const size_t from = sim::m502_led_changes(kPort0).size();
        const UINT64 start = sim::now_ns();
        EXPECT_EQ(blink(handle_, 2, 500), VEK_SUCCESS);
        EXPECT_EQ(Changes(start, from), (std::vector<std::array<UINT64, 3>>{{22, 0x1F080, 0},
                                                                             {22, 0x80, 500},
                                                                             {22, 0x1F080, 1000},
                                                                             {22, 0x80, 1500},
                                                                             {22, 0x1F080, 2000},
                                                                             {22, saved, 2000}}));
        EXPECT_EQ(Reg(kPin22), saved);
        EXPECT_EQ(Reg(kPin23), 0x1081u);
    }
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
}

// Blinking switches once per interval that fits the duration; the duration in milliseconds is counted in 64 bits:
// 4294968 s are 4294968000 ms, which 32 bits would wrap to 704 ms (no switch at all at 0xFFFFFFFF ms).
TEST_F(OstraLeds, SwitchCountsCountTheDurationIn64Bits) {
    struct Case {
        UINT32 seconds, interval;
        UINT64 switches;
    };
    for (const Case &c : {Case{2, 500, 4}, Case{1, 300, 3}, Case{1, 250, 4}, Case{0, 500, 0}, Case{2, 0, 0},
                          Case{4294968, 0xFFFFFFFF, 1}, Case{0xFFFFFFFF, 1000, 0xFFFFFFFF}, Case{4294968, 1, 4294968000}})
        EXPECT_EQ(_VekOstraLedSwitchCount(c.seconds, c.interval), c.switches) << c.seconds << " s at " << c.interval;
}

// Switching on and off touches only the mode bits of the port's LED pin.
TEST_F(OstraLeds, ToggleTouchesOnlyThePortsLedPins) {
    Open("\"led_pin_function\": true");
    ASSERT_EQ(VekToggleAdapterLed(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(kPin22), 0x1F080u);
    ASSERT_EQ(VekToggleAdapterLed(handle_, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(kPin22), 0x80u);
    EXPECT_EQ(Reg(kPin23), 0x1081u);
}

// A card whose pins carry no LED function: switching, blinking and single-LED blinking write nothing; switching and
// blinking through the slots say they had nothing to do it with.
TEST_F(OstraLeds, PortWithoutLedPinsWritesNothing) {
    Open();
    EXPECT_EQ(VekToggleAdapterLed(handle_, TRUE), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekBlinkAdapterLeds(handle_, 2, 500), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekBlinkAdapterLed(handle_, 2, 500), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(_VekOstraBlinkAdapterLed(handle_, 2, 500), VEK_SUCCESS);
    EXPECT_TRUE(sim::m502_led_changes(kPort0).empty());
    EXPECT_EQ(Reg(kPin22), 0x1000u);
}

// Single-LED blinking takes only a pin in mode 0xD: in mode 1 nothing is written; in mode 0xD it is blinked alone
// (1 s at 250 ms: four switches), switched on and given its value back.
TEST_F(OstraLeds, SingleLedBlinksOnlyAPinInModeD) {
    Open("\"led_pin_function\": true");
    EXPECT_EQ(_VekOstraBlinkAdapterLed(handle_, 1, 250), VEK_SUCCESS);
    EXPECT_TRUE(sim::m502_led_changes(kPort0).empty());
    sim::register_write(kPort0, 0, kPin22, 0xD080);
    const size_t from = sim::m502_led_changes(kPort0).size();
    const UINT64 start = sim::now_ns();
    EXPECT_EQ(_VekOstraBlinkAdapterLed(handle_, 1, 250), VEK_SUCCESS);
    EXPECT_EQ(Changes(start, from), (std::vector<std::array<UINT64, 3>>{{22, 0x1F080, 0},
                                                                         {22, 0x80, 250},
                                                                         {22, 0x1F080, 500},
                                                                         {22, 0x80, 750},
                                                                         {22, 0x1F080, 1000},
                                                                         {22, 0xD080, 1000}}));
}

// ---- reading a backing page of the cache --------------------------------------------------------------------------

// Before the cache is set up, and for indexes past its segments or past 512 pages, nothing is read; a NULL record
// or buffer is refused first.
TEST_F(OstraHmc, BackingPageRefusesWhatIsNotThere) {
    Open();
    std::vector<UINT8> buffer(64, 0xEE);
    _VEK_OSTRA_HMC_ENTRY entry{};
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 0, &entry), VEK_INVALID_PARAMETER);
    entry.Buffer = buffer.data();
    entry.BufferSize = static_cast<UINT32>(buffer.size());
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 0, &entry), VEK_HMC_IS_NOT_INITIALIZED);
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_DIRECT_PREFERRED), OSTRA_SUCCESS);
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 1, 0, &entry), VEK_REQUESTED_HMC_PAGE_IS_NOT_MARKED_VALID);
    EXPECT_EQ(entry.SdTableSize, 1u);
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 512, &entry), VEK_REQUESTED_HMC_PAGE_IS_NOT_MARKED_VALID);
    EXPECT_EQ(buffer, std::vector<UINT8>(64, 0xEE));
}

// A direct segment is copied whole when the buffer is larger than its page (a buffer of just the page's size is
// too small and gets nothing but zeros); a segment of an unknown type answers 0xC5DA0003.
TEST_F(OstraHmc, BackingPageOfADirectSegmentIsCopied) {
    Open();
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_DIRECT_PREFERRED), OSTRA_SUCCESS);
    ostra_hmc_sd_entry &segment = hw_->hmc.sd_table.sd_entry[0];
    const UINT64 size = segment.u.bp.addr.size;
    ASSERT_GT(size, 0u);
    UINT8 *page = static_cast<UINT8 *>(segment.u.bp.addr.va);
    for (UINT64 i = 0; i < size; ++i) page[i] = static_cast<UINT8>(i * 13 + 1);

    std::vector<UINT8> buffer(size + 1, 0xEE);
    _VEK_OSTRA_HMC_ENTRY entry{};
    entry.Buffer = buffer.data();
    entry.BufferSize = static_cast<UINT32>(size);
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 7, &entry), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(entry.EntrySize, size);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end() - 1, [](UINT8 b) { return b == 0; }));

    entry.BufferSize = static_cast<UINT32>(size + 1);
    ASSERT_EQ(_VekOstraGetBackingPage(handle_, 0, 7, &entry), VEK_SUCCESS);
    EXPECT_EQ(entry.EntryType, VEK_OSTRA_HMC_SD_ENTRY_TYPE_DIRECT);
    EXPECT_TRUE(entry.EntryValid);
    EXPECT_EQ(entry.SdIndex, 0u);
    EXPECT_EQ(entry.ReferenceCount, segment.u.bp.ref_cnt);
    EXPECT_EQ(std::memcmp(buffer.data(), page, size), 0);
    EXPECT_EQ(buffer[size], 0);

    const ostra_sd_entry_type kept = segment.entry_type;
    segment.entry_type = static_cast<ostra_sd_entry_type>(7);
    EXPECT_EQ(_VekOstraGetBackingPage(handle_, 0, 0, &entry), VEK_NOT_IMPLEMENTED);
    EXPECT_FALSE(entry.EntryValid);
    segment.entry_type = kept;
}

// A paged segment gives the page asked for; a page not valid leaves the entry invalid with its indexes recorded.
TEST_F(OstraHmc, BackingPageOfAPagedSegmentIsItsPage) {
    Open();
    ASSERT_EQ(ostra_init_lan_hmc(hw_, 4, 4, 0, 0), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_configure_lan_hmc(hw_, OSTRA_HMC_MODEL_PAGED_ONLY), OSTRA_SUCCESS);
    const ostra_hmc_pd_entry &first = hw_->hmc.sd_table.sd_entry[0].u.pd_table.pd_entry[0];
    ASSERT_TRUE(first.valid);
    std::memset(first.bp.addr.va, 0x5A, first.bp.addr.size);

    std::vector<UINT8> buffer(8192, 0xEE);
    _VEK_OSTRA_HMC_ENTRY entry{};
    entry.Buffer = buffer.data();
    entry.BufferSize = static_cast<UINT32>(buffer.size());
    ASSERT_EQ(_VekOstraGetBackingPage(handle_, 0, 0, &entry), VEK_SUCCESS);
    EXPECT_EQ(entry.EntryType, VEK_OSTRA_HMC_SD_ENTRY_TYPE_PAGED);
    EXPECT_TRUE(entry.EntryValid);
    EXPECT_EQ(entry.EntrySize, 4096u);
    EXPECT_EQ(entry.ReferenceCount, first.bp.ref_cnt);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 4096, [](UINT8 b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 4096, buffer.end(), [](UINT8 b) { return b == 0; }));

    ASSERT_EQ(_VekOstraGetBackingPage(handle_, 0, 300, &entry), VEK_SUCCESS);
    EXPECT_FALSE(entry.EntryValid);
    EXPECT_EQ(entry.EntryType, VEK_OSTRA_HMC_SD_ENTRY_TYPE_INVALID);
    EXPECT_EQ(entry.PdIndex, 300u);
    EXPECT_EQ(entry.EntrySize, 0u);
}

// ---- time sync on the m502's 40 Gb kind of the time-sync block -------------------------------------------------

class OstraTimesync : public OstraHmc {
  protected:
    static constexpr UINT64 kNominal = 0x333333333ull;  // 1600 ps x 2^30 / 125
    void SetUp() override {
        Open();
        ASSERT_EQ(_VekOstraSetupTimeSyncDefaults(handle_), VEK_SUCCESS);
    }
    UINT64 Increment() const { return static_cast<UINT64>(Reg(0x1E4060)) << 32 | Reg(0x1E4040); }
    UINT64 Time() {
        UINT64 time = 0;
        EXPECT_EQ(VekTimesyncGetSystemTime(handle_, &time), VEK_SUCCESS);
        return time;
    }
};

// The system time follows virtual time at the nominal increment, and half as fast again at 1.5 times it.
TEST_F(OstraTimesync, SystemTimeRunsAtTheIncrementsRate) {
    ASSERT_EQ(Increment(), kNominal);
    UINT64 before = Time();
    VekDelayMilliseconds(1000);
    EXPECT_EQ(Time() - before, 1000000000u);
    ASSERT_EQ(VekTimesyncAdjustForClockRateError(handle_, 1, INT64{1} << 40), VEK_SUCCESS);
    EXPECT_EQ(Increment(), kNominal * 3 / 2);
    before = Time();
    VekDelayMilliseconds(1000);
    EXPECT_NEAR(static_cast<double>(Time() - before), 1.5e9, 1.0);  // the increment 1.5 x nominal, rounded down
}

// The timer's period must lie within half and one and a half times the stored resolution (1600 ps): the
// increment is the period x 2^30 / 125, split over the two registers.
TEST_F(OstraTimesync, SystemTimerTakesPeriodsNearTheResolution) {
    struct Case {
        UINT64 value;
        VEK_TIMESYNC_PERIOD_UNIT unit;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{2560, VEK_TIMESYNC_PICO_SECONDS, VEK_INVALID_PARAMETER},
                          Case{799, VEK_TIMESYNC_PICO_SECONDS, VEK_INVALID_PARAMETER},
                          Case{2400, VEK_TIMESYNC_PICO_SECONDS, VEK_SUCCESS},
                          Case{1, VEK_TIMESYNC_NANO_SECONDS, VEK_SUCCESS},
                          Case{1600, VEK_TIMESYNC_PICO_SECONDS, VEK_SUCCESS}}) {
        SCOPED_TRACE(c.value);
        const UINT64 before = Increment();
        EXPECT_EQ(VekTimesyncSetupSystemTimer(handle_, VEK_TIMESYNC_PERIOD{c.value, c.unit}), c.status);
        const UINT64 ps = c.unit == VEK_TIMESYNC_NANO_SECONDS ? c.value * 1000 : c.value;
        EXPECT_EQ(Increment(), c.status == VEK_SUCCESS ? (ps << 30) / 125 : before);
    }
    EXPECT_EQ(Increment(), kNominal);
}

// A rate correction adds adjustment / time lapse to the increment, kept between half and one and a half times the
// nominal increment in the register's units (capped at the resolution value, 2400, it would nearly stop the clock;
// a large negative one would wrap); a lapse of 0 changes nothing.
TEST_F(OstraTimesync, RateCorrectionStaysWithinBounds) {
    struct Case {
        UINT64 lapse;
        INT64 adjustment;
        UINT64 increment;
    };
    for (const Case &c : {Case{1000, 1000000, kNominal + 1000}, Case{0, 5, kNominal + 1000},
                          Case{1, -(INT64{1} << 62), kNominal / 2}, Case{4, INT64{1} << 62, kNominal * 3 / 2},
                          Case{1, -1000, kNominal * 3 / 2 - 1000}}) {
        SCOPED_TRACE(c.adjustment);
        ASSERT_EQ(VekTimesyncAdjustForClockRateError(handle_, c.lapse, c.adjustment), VEK_SUCCESS);
        EXPECT_EQ(Increment(), c.increment);
    }
}

// Small steps go through the adjustment register (magnitude, bit 31 backwards); a step beyond 31 bits is written
// into the time itself; a step of 0 writes nothing.
TEST_F(OstraTimesync, TimeAdjustmentStepsTheTime) {
    UINT64 before = Time();
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle_, -5), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x1E4280), 0x80000005u);
    EXPECT_EQ(Time(), before - 5);
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle_, 5), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x1E4280), 5u);
    EXPECT_EQ(Time(), before);
    sim::register_write(kPort0, 0, 0x1E4280, 0x1234);  // as a marker: a step of 0 leaves it
    before = Time();
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle_, 0), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x1E4280), 0x1234u);
    before = Time();
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle_, INT64{0x300000000}), VEK_SUCCESS);
    EXPECT_EQ(Time(), before + 0x300000000u);
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle_, -INT64{0x300000000}), VEK_SUCCESS);
    EXPECT_EQ(Time(), before);
}

// With no stamp latched, getting or clearing either stamp answers 0xC5DA2030 and gets 0.
TEST_F(OstraTimesync, NoStampLatchedAnswersNoTimestamp) {
    UINT64 stamp = 7;
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle_, &stamp), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    stamp = 7;
    EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle_, &stamp), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle_), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle_), VEK_NO_TIMESTAMP_FOUND);
}

}  // namespace

}  // namespace module5_ostra_hmc_test
