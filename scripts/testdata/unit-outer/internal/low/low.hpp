/*
 * Declares low(); the step() it calls stays internal to low.cpp.
 */
#pragma once

int low();
