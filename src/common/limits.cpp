#include "common/limits.hpp"

#include "common/errors.hpp"

namespace vorken {

void checkcodecparams(const Geometry& g, const Params& p) {
    auto require = [](bool ok, const char* message) {
        if (!ok) errorexit(message, EXIT_PARAMS);
    };
    require(g.width >= 0 && g.width <= MAXdimension, "width<0 || width>30000");
    require(g.height >= 0 && g.height <= MAXdimension, "height<0 || height>30000");
    require(g.bpp >= 0 && g.bpp <= MAXbpp, "bpp<0 || bpp>16");
    // Depth 0 can only come from a damaged compressed header; nothing can be
    // coded at that depth.
    require(g.bpp != 0, "bpp<1");
    require(p.pred >= MINpred && p.pred <= MAXpred, "pred<MINpred || pred>MAXpred");
    require(p.evol >= MINevol && p.evol <= MAXevol, "evol<MINevol || evol>MAXevol");
    require(p.trigger >= MINtrigger && p.trigger <= MAXtrigger, "trigger<MINtrigger || trigger>MAXtrigger");
    require(p.trigger % 10 == 0, "trigger%10");
    require(p.maxclen > g.bpp && p.maxclen <= MAXmaxclen, "maxclen<=bpp || maxclen>MAXmaxclen");
    require(p.wmistart >= MINwmistart && p.wmistart <= p.wmimax, "wmistart<MINwmistart || wmistart>wmimax");
    // The command line bounds wmimax; a damaged compressed header may not.
    require(p.wmimax <= MAXwmimax, "wmimax>MAXwmimax");
    require(p.wminext >= MINwminext && p.wminext <= MAXwminext, "wminext<MINwminext || wminext>MAXwminext");
    require((int64_t{1} << ceil_log_2(static_cast<uint32_t>(p.wminext))) == p.wminext,
            "1<<ceil_log_2(wminext) != wminext");
}

}  // namespace vorken
