/*
 * Declares low(); the readForm() it calls stays internal to low.cpp.
 */
#pragma once

int low();
