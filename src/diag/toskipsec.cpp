// IPsec frames: the adapter's current security association, the AH or ESP header and the ESP trailer.
#include "toskpacket.h"

// GAP: waits for the core's security-association and packet-context reads; builds nothing meanwhile.
UINT16 _ToskBuildIpSecPacketIn(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, const UINT8 *, UINT16, const UINT8 *,
                               UINT32, UINT8 *, UINT32) {
    return 0;
}

UINT16 _ToskBuildIpSecPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                             UINT16 DataLength, const UINT8 *Data, UINT32 Layer4Type, UINT8 *Frame) {
    return _ToskBuildIpSecPacketIn(Node, Params, Destination, DataLength, Data, Layer4Type, Frame,
                                   TOSK_MAX_PACKET_SIZE);
}
