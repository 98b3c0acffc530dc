// SPDX-License-Identifier: MIT
#include "OutsideThread.h"

OutsideThread::OutsideThread(QObject* parent) : QThread(parent) {}

OutsideThread::~OutsideThread() {
    // Blocks until run() returns, so the thread object is never destroyed while its worker still
    // writes result_.
    wait();
}

void OutsideThread::test(Job job) {
    job_ = std::move(job);
    // Cleared first, so a step the job skips keeps its empty default, not the last run's.
    result_ = Result();
    start();
}

void OutsideThread::run() {
    if (!job_.url.empty())
        result_.report = vel::ProbeClient(job_.url, job_.secret).test(job_.targets);
    if (!job_.stunServers.empty()) {
        vel::StunClient client;
        result_.stun = client.ask(job_.stunServers);
        std::string text;
        result_.behaviour = vel::compareMappings(result_.stun, text);
    }
}
