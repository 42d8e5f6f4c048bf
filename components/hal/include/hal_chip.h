/* Memory map and interrupt lines of the application processor's chip. */
#ifndef HAL_CHIP_H
#define HAL_CHIP_H

/* On-chip SRAM: boot code, vectors, mode stacks, blue-screen area. */
#define CONFIG_SRAM_PHY_ADDRESS 0x00800000u
#define CONFIG_SRAM_SIZE 0x00040000u

/* Memory-mapped window of the SPI NOR flash (code executes in place). */
#define CONFIG_NOR_PHY_ADDRESS 0x60000000u
#define CONFIG_NOR_WINDOW_SIZE 0x01000000u

/* This system's image in the internal flash, after the 64 KiB boot area
 * (its code executes in place from the window). */
#define CONFIG_APP_FLASH_ADDRESS 0x60010000u
#define CONFIG_APP_FLASH_SIZE 0x00250000u

/* External RAM (PSRAM/DDR). */
#define CONFIG_RAM_PHY_ADDRESS 0x80000000u
#define CONFIG_RAM_SIZE 0x01000000u

/* Layout of external RAM. The modem owns the lower 0x980000 bytes with the
 * regions shared with it ("/modem/mem_index_list" places them there); this
 * system's window ("ap.bin") follows up to the Bluetooth controller's last
 * 256 KiB. In the window: the core-dump buffer and the MMU tables first (the
 * first-level table 16 KiB aligned), then the RAM code and data, the heap up
 * to the application image's RAM window, and that window. */
#define CONFIG_MODEM_RAM_SIZE 0x00980000u
#define CONFIG_APP_RAM_ADDRESS (CONFIG_RAM_PHY_ADDRESS + CONFIG_MODEM_RAM_SIZE)
#define CONFIG_APP_RAM_SIZE 0x00640000u
#define CONFIG_CORE_DUMP_BUF_ADDRESS (CONFIG_APP_RAM_ADDRESS + 0x00000000u)
#define CONFIG_CORE_DUMP_BUF_SIZE 0x2000u
#define CONFIG_MMU_L1_TABLE_ADDRESS (CONFIG_APP_RAM_ADDRESS + 0x00004000u)
#define CONFIG_MMU_L1_TABLE_SIZE 0x4000u
#define CONFIG_MMU_L2_AREA_ADDRESS (CONFIG_APP_RAM_ADDRESS + 0x00008000u)
#define CONFIG_MMU_L2_AREA_SIZE 0x4800u
#define CONFIG_APPIMG_RAM_ADDRESS (CONFIG_RAM_PHY_ADDRESS + 0x00EC0000u)
#define CONFIG_APPIMG_RAM_SIZE 0x00100000u
#define CONFIG_HEAP_SIZE 5133152u
#define CONFIG_HEAP_START (CONFIG_APPIMG_RAM_ADDRESS - CONFIG_HEAP_SIZE)
#define CONFIG_BTFW_RAM_ADDRESS (CONFIG_RAM_PHY_ADDRESS + 0x00FC0000u)
#define CONFIG_BTFW_RAM_SIZE 0x00040000u

/* SRAM layout: stacks at the top. */
#define CONFIG_SRAM_HEAP_SIZE 576u
#define CONFIG_BLUE_SCREEN_SIZE 1536u
#define CONFIG_SVC_STACK_SIZE 1536u
#define CONFIG_IRQ_STACK_SIZE 512u

/* Interrupt controller. */
#define HAL_IRQ_LINE_COUNT 123u
#define HAL_SYSIRQ_TIMER_OS 40u      /* the OS compare timer */
#define HAL_SYSIRQ_FIQ_LINE 37u      /* delivered as FIQ: enters the blue screen */
#define HAL_SYSIRQ_SIM_TEST_A 100u   /* free lines used by tests of the core */
#define HAL_SYSIRQ_SIM_TEST_B 101u

/* Peripheral register blocks. */
#define REG_GICD_BASE 0x08201000u
#define REG_GICC_BASE 0x08202000u
#define REG_TIMER_BASE 0x08808000u  /* 2 MHz up-time counter and OS compare timer */
#define REG_TIMER32K_BASE 0x0880b000u /* 32 kHz and 16 kHz always-on counters */
#define REG_WDT_BASE 0x08809000u

/* Frequencies. */
#define CONFIG_HWTICK_FREQ 2000000u
#define CONFIG_32K_FREQ 32768u

#endif
