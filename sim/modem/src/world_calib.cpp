/* The modem's world, RF calibration: the calibration the modem keeps (a GSM
 * and an LTE half, as a factory's calibration left them), the calibration
 * area in the modem's RAM where the modem works with it and the production
 * tools patch it, the saves that take the area back into what is kept, and
 * the calibration bit masks. Guarded by the chip lock. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include <vector>

#include "cfw_rf_calib.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

/* As calibrated: GSM AFC, AGC and APC of the four bands, final test and
 * antenna (bits 0..10); LTE AFC, TDD AGC/APC, FDD AGC/APC, final and
 * antenna (bits 0, 1, 2, 4, 5, 8, 9). */
constexpr uint32_t kGsmCalibrated = 0x7FF;
constexpr uint32_t kLteCalibrated = 0x337;

struct Calibration {
    std::vector<uint8_t> gsm, lte;
    uint32_t gsmMask = kGsmCalibrated, lteMask = kLteCalibrated;
    /* The area in RAM holds the calibration (since the modem's start). */
    bool inRam = false;
};

Calibration &calibration()
{
    static Calibration *c = [] {
        HostAllocScope host;
        return new Calibration;
    }();
    return *c;
}

/* A factory's calibration: a recognisable pattern per half. */
std::vector<uint8_t> factoryHalf(uint8_t seed)
{
    HostAllocScope host;
    std::vector<uint8_t> half(CFW_RF_CALIB_HALF_SIZE);
    for (size_t i = 0; i < half.size(); i++)
        half[i] = uint8_t(seed + i * 7);
    return half;
}

std::string &calibrationFile()
{
    static std::string *path = [] {
        HostAllocScope host;
        return new std::string;
    }();
    return *path;
}

/* The file: the GSM half, the LTE half, the two masks. */
void storeCalibration()
{
    const Calibration &c = calibration();
    if (calibrationFile().empty() || c.gsm.size() != CFW_RF_CALIB_HALF_SIZE ||
        c.lte.size() != CFW_RF_CALIB_HALF_SIZE)
        return;
    HostAllocScope host;
    std::vector<uint8_t> file(c.gsm);
    file.insert(file.end(), c.lte.begin(), c.lte.end());
    const uint32_t masks[2] = {c.gsmMask, c.lteMask};
    file.insert(file.end(), reinterpret_cast<const uint8_t *>(masks), reinterpret_cast<const uint8_t *>(masks + 2));
    if (!saveWholeFile(calibrationFile(), file.data(), file.size()))
        fprintf(stderr, "modem: cannot save %s\n", calibrationFile().c_str());
}

uint8_t *area(uint32_t address) { return reinterpret_cast<uint8_t *>(uintptr_t(address)); }

void save(std::vector<uint8_t> &kept, uint32_t address)
{
    if (!calibration().inRam)
        return;
    HostAllocScope host;
    kept.assign(area(address), area(address) + CFW_RF_CALIB_HALF_SIZE);
    storeCalibration();
}

} // namespace

void installRfCalibration()
{
    Calibration &c = calibration();
    {
        HostAllocScope host;
        c.gsm = factoryHalf(0x11);
        c.lte = factoryHalf(0x22);
    }
    c.gsmMask = kGsmCalibrated;
    c.lteMask = kLteCalibrated;
    c.inRam = false;
    cfw::calls().CFW_EmodGetGsmCalibInfo = []() -> uint32_t { return calibration().gsmMask; };
    cfw::calls().CFW_EmodGetLteCalibInfo = []() -> uint32_t { return calibration().lteMask; };
    cfw::calls().hal_WriteGsmCalib = [] { save(calibration().gsm, CFW_RF_CALIB_GSM_ADDRESS); };
    cfw::calls().hal_WriteLteCalib = [] { save(calibration().lte, CFW_RF_CALIB_LTE_ADDRESS); };
}

void setCalibrationFile(const std::string &path)
{
    {
        HostAllocScope host;
        calibrationFile() = path;
    }
    if (path.empty())
        return;
    HostAllocScope host;
    std::vector<uint8_t> file(2 * CFW_RF_CALIB_HALF_SIZE + 2 * sizeof(uint32_t));
    if (!loadWholeFile(path, file.data(), file.size()))
        return;
    Calibration &c = calibration();
    c.gsm.assign(file.begin(), file.begin() + CFW_RF_CALIB_HALF_SIZE);
    c.lte.assign(file.begin() + CFW_RF_CALIB_HALF_SIZE, file.begin() + 2 * CFW_RF_CALIB_HALF_SIZE);
    memcpy(&c.gsmMask, file.data() + 2 * CFW_RF_CALIB_HALF_SIZE, sizeof c.gsmMask);
    memcpy(&c.lteMask, file.data() + 2 * CFW_RF_CALIB_HALF_SIZE + sizeof c.gsmMask, sizeof c.lteMask);
}

bool saveWholeFile(const std::string &path, const void *data, size_t size)
{
    const std::string aside = path + ".new";
    FILE *f = fopen(aside.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, size, f) == size && fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(aside.c_str(), path.c_str()) == 0;
}

bool loadWholeFile(const std::string &path, void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    const bool ok = fread(data, 1, size, f) == size && fgetc(f) == EOF;
    fclose(f);
    return ok;
}

void setMaintenanceFolder(const std::string &folder)
{
    Lock lock(chipLock());
    HostAllocScope host;
    setCalibrationFile(folder.empty() ? std::string() : folder + "/modem-rfcalib.bin");
    setNvFile(folder.empty() ? std::string() : folder + "/modem-nv.bin");
}

std::vector<uint8_t> rfCalibration(bool lte)
{
    Lock lock(chipLock());
    HostAllocScope host;
    return lte ? calibration().lte : calibration().gsm;
}

void setCalibInfo(uint32_t gsmMask, uint32_t lteMask)
{
    Lock lock(chipLock());
    calibration().gsmMask = gsmMask;
    calibration().lteMask = lteMask;
}

void loadRfCalibration()
{
    Lock lock(chipLock());
    Calibration &c = calibration();
    c.inRam = true;
    if (c.gsm.size() == CFW_RF_CALIB_HALF_SIZE)
        memcpy(area(CFW_RF_CALIB_GSM_ADDRESS), c.gsm.data(), CFW_RF_CALIB_HALF_SIZE);
    if (c.lte.size() == CFW_RF_CALIB_HALF_SIZE)
        memcpy(area(CFW_RF_CALIB_LTE_ADDRESS), c.lte.data(), CFW_RF_CALIB_HALF_SIZE);
}

} // namespace sim::modem::world
