/*
 * Declares low(), which high_test.cpp calls for its exit status.
 */
#pragma once

int low();
