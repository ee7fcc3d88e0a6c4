/*
 * Starts the simulator before asking for its endpoints, because the port is chosen at start, then
 * writes them to the settings, which the destructor leaves as they are.
 */
#include "support/sat_simulator.h"

#include "core/config.h"

namespace quillan::test {

SatSimulator::SatSimulator(const QString& data_dir) {
    satsim::Options options;
    options.data_dir = data_dir;
    sim_ = std::make_unique<satsim::Simulator>(options);
    sim_->start();
    auto settings = config::settings();
    for (const auto& [name, url] : sim_->endpoints()) settings->setValue(config::key_sat_endpoint(name), url);
    settings->setValue(config::key_sat_ca_bundle(), sim_->ca_file());
    settings->sync();
}

SatSimulator::~SatSimulator() { sim_->stop(); }

}  // namespace quillan::test
