/*
 * Declares low(), whose definition calls high().
 */
#pragma once

int low();
