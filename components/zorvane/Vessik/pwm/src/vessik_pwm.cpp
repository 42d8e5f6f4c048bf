/* The application image's PWM over the open API's PWM family. The output is
 * 200 MHz / ((divider + 1) * (8 * period + 1)); the search looks for a period
 * whose (8p + 1) divides the wanted tick count exactly, lowering the count
 * until one does. */
#include "vessik_pwm.h"

#include "zv_pwm.h"

namespace {

constexpr double kClockHz = 200000000.0;
constexpr double kMinFrequency = 100.0;
constexpr uint32_t kMaxPeriod = 2047;
constexpr uint32_t kMaxDivider = 255;
constexpr uint32_t kMaxDutyCount = 1023;

} // namespace

extern "C" {

bool vessikPwmSetting(double frequency, float duty, Vessik_PwmSetting *out)
{
    if (out == nullptr || !(frequency >= kMinFrequency) || !(duty >= 0.0f) || !(duty <= 1.0f))
        return false;
    uint32_t t = uint32_t(kClockHz / frequency);
    if (double(t) * duty < 1.0)
        return false;
    const double d = duty * 2047.0 < 1.0 ? double(duty) + 1.0 : double(duty);
    for (; t > 0; t--) {
        for (uint32_t p = kMaxPeriod; p >= 2; p--) {
            const uint32_t step = 8 * p + 1;
            if (t % step != 0 || t / step - 1 > kMaxDivider)
                continue;
            const uint32_t count = uint32_t(p * d);
            if (count < 1 || count > kMaxDutyCount)
                continue;
            const uint32_t sent = uint32_t(p * double(duty));
            if (sent == 0)
                return false;
            *out = Vessik_PwmSetting{t / step - 1, p, sent};
            return true;
        }
    }
    return false;
}

int Vessik_PWM_Init(uint32_t n)
{
    if (n != 0)
        return -1;
    zv_pwm_close(0);
    return zv_pwm_open(0) == 0 ? 0 : -1;
}

int Vessik_PWM_Deinit(uint32_t n)
{
    if (n != 0)
        return -1;
    return zv_pwm_close(0) == 0 ? 0 : -1;
}

int Vessik_PWM_Start(uint32_t n, double frequency, float duty)
{
    Vessik_PwmSetting s;
    if (n != 0 || !vessikPwmSetting(frequency, duty, &s))
        return -1;
    return zv_pwm_pwt_enable(uint8_t(s.divider), uint16_t(s.period), uint16_t(s.duty)) == 0 ? 0 : -1;
}

int Vessik_PWM_Stop(uint32_t n)
{
    if (n != 0)
        return -1;
    return zv_pwm_disable(0) == 0 ? 0 : -1;
}

} // extern "C"
