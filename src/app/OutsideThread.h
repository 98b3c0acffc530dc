// SPDX-License-Identifier: MIT
#pragma once

#include "outside/ProbeClient.h"
#include "outside/StunClient.h"

#include <QThread>

#include <string>
#include <vector>

// Tests port maps from outside, off the window's thread: the probe server's test of the given
// targets and the STUN servers' answers. One run at a time; the result is read after finished().
class OutsideThread : public QThread {
    Q_OBJECT

public:
    struct Job {
        std::string url; // the probe server; empty: none asked
        std::string secret;
        std::vector<vel::OutsideTarget> targets;
        std::vector<std::string> stunServers;
    };
    struct Result {
        vel::OutsideReport report; // empty without a probe server
        std::vector<vel::StunAnswer> stun;
        vel::MappingBehaviour behaviour = vel::MappingBehaviour::unknown;
    };

    explicit OutsideThread(QObject* parent);
    ~OutsideThread() override;

    // Starts a run; only while none is going.
    void test(Job job);
    // What the last run found; read once finished() has come.
    const Job& job() const { return job_; }
    const Result& result() const { return result_; }

protected:
    void run() override;

private:
    Job job_;
    Result result_;
};
