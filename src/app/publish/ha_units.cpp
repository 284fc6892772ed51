#include "app/publish/ha_units.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace app {

namespace {

// Every unit of Home Assistant's table of device classes and their units that says the class
// by itself, in Home Assistant's spelling (the Greek mu, U+03BC, for micro). Left out are the
// units several classes share, where the unit cannot choose: "%" (humidity, battery, moisture,
// power factor), ppm and µg/m³ (the gases and particles), dB (signal strength, sound
// pressure), mm, cm and in (distance, precipitation), the volumetric fluxes (speed,
// precipitation intensity), the volumes (volume, its stored form, gas, water: counters or
// levels), and "°" (wind direction only, which needs a state class of its own). A class and
// its specialised form count as one, and the general class is sent: pressure (atmospheric
// pressure), energy (stored energy), speed (wind speed).
constexpr std::pair<std::string_view, std::string_view> kClassOfUnit[] = {
    {"g/m³", "absolute_humidity"},
    {"mVA", "apparent_power"},
    {"VA", "apparent_power"},
    {"kVA", "apparent_power"},
    {"m²", "area"},
    {"cm²", "area"},
    {"km²", "area"},
    {"mm²", "area"},
    {"in²", "area"},
    {"ft²", "area"},
    {"yd²", "area"},
    {"mi²", "area"},
    {"ac", "area"},
    {"ha", "area"},
    {"mg/dL", "blood_glucose_concentration"},
    {"mmol/L", "blood_glucose_concentration"},
    {"S/cm", "conductivity"},
    {"mS/cm", "conductivity"},
    {"μS/cm", "conductivity"},
    {"μA", "current"},
    {"mA", "current"},
    {"A", "current"},
    {"bit/s", "data_rate"},
    {"kbit/s", "data_rate"},
    {"Mbit/s", "data_rate"},
    {"Gbit/s", "data_rate"},
    {"B/s", "data_rate"},
    {"kB/s", "data_rate"},
    {"MB/s", "data_rate"},
    {"GB/s", "data_rate"},
    {"KiB/s", "data_rate"},
    {"MiB/s", "data_rate"},
    {"GiB/s", "data_rate"},
    {"bit", "data_size"},
    {"kbit", "data_size"},
    {"Mbit", "data_size"},
    {"Gbit", "data_size"},
    {"B", "data_size"},
    {"kB", "data_size"},
    {"MB", "data_size"},
    {"GB", "data_size"},
    {"TB", "data_size"},
    {"PB", "data_size"},
    {"EB", "data_size"},
    {"ZB", "data_size"},
    {"YB", "data_size"},
    {"KiB", "data_size"},
    {"MiB", "data_size"},
    {"GiB", "data_size"},
    {"TiB", "data_size"},
    {"PiB", "data_size"},
    {"EiB", "data_size"},
    {"ZiB", "data_size"},
    {"YiB", "data_size"},
    {"m", "distance"},
    {"km", "distance"},
    {"ft", "distance"},
    {"yd", "distance"},
    {"mi", "distance"},
    {"nmi", "distance"},
    {"μs", "duration"},
    {"ms", "duration"},
    {"s", "duration"},
    {"min", "duration"},
    {"h", "duration"},
    {"d", "duration"},
    {"J", "energy"},
    {"kJ", "energy"},
    {"MJ", "energy"},
    {"GJ", "energy"},
    {"mWh", "energy"},
    {"Wh", "energy"},
    {"kWh", "energy"},
    {"MWh", "energy"},
    {"GWh", "energy"},
    {"TWh", "energy"},
    {"cal", "energy"},
    {"kcal", "energy"},
    {"Mcal", "energy"},
    {"Gcal", "energy"},
    {"kWh/100km", "energy_distance"},
    {"Wh/km", "energy_distance"},
    {"mi/kWh", "energy_distance"},
    {"km/kWh", "energy_distance"},
    {"mHz", "frequency"},
    {"Hz", "frequency"},
    {"kHz", "frequency"},
    {"MHz", "frequency"},
    {"GHz", "frequency"},
    {"lx", "illuminance"},
    {"W/m²", "irradiance"},
    {"BTU/(h⋅ft²)", "irradiance"},
    {"mW", "power"},
    {"W", "power"},
    {"kW", "power"},
    {"MW", "power"},
    {"GW", "power"},
    {"TW", "power"},
    {"mPa", "pressure"},
    {"Pa", "pressure"},
    {"hPa", "pressure"},
    {"kPa", "pressure"},
    {"bar", "pressure"},
    {"cbar", "pressure"},
    {"mbar", "pressure"},
    {"mmHg", "pressure"},
    {"inHg", "pressure"},
    {"inH₂O", "pressure"},
    {"psi", "pressure"},
    {"varh", "reactive_energy"},
    {"kvarh", "reactive_energy"},
    {"mvar", "reactive_power"},
    {"var", "reactive_power"},
    {"kvar", "reactive_power"},
    {"dBm", "signal_strength"},
    {"dBA", "sound_pressure"},
    {"ft/s", "speed"},
    {"in/s", "speed"},
    {"m/min", "speed"},
    {"m/s", "speed"},
    {"km/h", "speed"},
    {"kn", "speed"},
    {"mph", "speed"},
    {"mm/s", "speed"},
    {"Beaufort", "speed"},
    {"°C", "temperature"},
    {"°F", "temperature"},
    {"K", "temperature"},
    {"μV", "voltage"},
    {"mV", "voltage"},
    {"V", "voltage"},
    {"kV", "voltage"},
    {"MV", "voltage"},
    {"m³/h", "volume_flow_rate"},
    {"m³/min", "volume_flow_rate"},
    {"m³/s", "volume_flow_rate"},
    {"ft³/min", "volume_flow_rate"},
    {"L/h", "volume_flow_rate"},
    {"L/min", "volume_flow_rate"},
    {"L/s", "volume_flow_rate"},
    {"gal/h", "volume_flow_rate"},
    {"gal/min", "volume_flow_rate"},
    {"gal/d", "volume_flow_rate"},
    {"mL/s", "volume_flow_rate"},
    {"g", "weight"},
    {"kg", "weight"},
    {"mg", "weight"},
    {"μg", "weight"},
    {"oz", "weight"},
    {"lb", "weight"},
    {"st", "weight"},
};

// Counters, which only grow: Home Assistant keeps their statistics as sums (the Energy
// dashboard reads them), and accepts no "measurement" for them.
constexpr std::string_view kCounterClasses[] = {"energy", "reactive_energy"};

constexpr std::string_view kMicroSign = "\u00B5";  // what firmware often writes
constexpr std::string_view kGreekMu = "\u03BC";    // what Home Assistant's units use

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string WithGreekMu(std::string_view unit) {
  std::string out(unit);
  for (std::size_t at = out.find(kMicroSign); at != std::string::npos;
       at = out.find(kMicroSign, at + kGreekMu.size())) {
    out.replace(at, kMicroSign.size(), kGreekMu);
  }
  return out;
}

bool SaysHumidity(std::string_view symbol, std::string_view name) {
  const std::string sym = Lower(symbol);
  return sym == "rh" || sym == "%rh" || sym == "φ" ||
         Lower(name).find("humid") != std::string::npos;
}

}  // namespace

HaUnit HaUnitFor(std::string_view unit, std::string_view symbol, std::string_view name) {
  if (unit == "%") {
    return {std::string(unit), SaysHumidity(symbol, name) ? "humidity" : "", "measurement"};
  }
  // Relative humidity written into the unit: Home Assistant takes it only as "%".
  if (const std::string lower = Lower(unit); lower == "%rh" || lower == "% rh") {
    return {"%", "humidity", "measurement"};
  }
  std::string spelled = WithGreekMu(unit);
  for (const auto& [u, cls] : kClassOfUnit) {
    if (u != spelled) continue;
    const bool counter = std::find(std::begin(kCounterClasses), std::end(kCounterClasses), cls) !=
                         std::end(kCounterClasses);
    return {std::move(spelled), cls, counter ? "total_increasing" : "measurement"};
  }
  // A unit without a class goes as the sensor wrote it.
  return {std::string(unit), "", "measurement"};
}

}  // namespace app
