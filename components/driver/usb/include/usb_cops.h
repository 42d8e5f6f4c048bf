/* The composite device: the one gadget driver on the USB controller. It
 * holds up to ten functions, gives each its interface numbers and string
 * ids, builds the device and configuration descriptors and routes class
 * requests and alternate settings to the function owning the interface. */
#ifndef USB_COPS_H
#define USB_COPS_H

#include "usb_udc.h"

/* Joins several USB functions into one device behind a single udevDrv_t that a controller can
   drive. Each function's bind is handed the controller known at that moment and can claim
   interface numbers and string ids from the composite. Those two maps steer what follows: a
   request naming an interface goes to the function stored under its number, and string requests
   are answered from the string map. Functions sit in a linked list whose order is also the order
   of their descriptors. */
OSI_EXTERN_C_BEGIN

#define COPS_FUNC_MAX 10
#define COPS_INTF_MAX 64
#define COPS_STRING_MAX 64
#define COPS_CONFIG_DESC_SIZE 512
#define COPS_CTRL_BUFSIZE 512

typedef struct OSI_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} usb_device_descriptor_t;
OSI_STATIC_ASSERT(sizeof(usb_device_descriptor_t) == 18, "device descriptor");

typedef struct OSI_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
} usb_interface_descriptor_t;
OSI_STATIC_ASSERT(sizeof(usb_interface_descriptor_t) == 9, "interface descriptor");

/* The composite stores a pointer to this record, not a copy, so the record and its text must
   outlive their place in the map. */
typedef struct usb_string {
    uint8_t id; /* 0: not assigned */
    uint8_t ref_count;
    const char *s;
} usbString_t;

typedef struct composite_device_s cops_t;
typedef struct composite_func_s copsFunc_t;

/* bind is required. The others may be null, but a function owning an interface needs set_alt,
   since without it SET_CONFIGURATION fails. */
typedef struct {
    uint32_t (*fill_desc)(copsFunc_t *f, void *buf, uint32_t size);
    int (*bind)(copsFunc_t *f, cops_t *c, udc_t *udc);
    void (*unbind)(copsFunc_t *f);
    void (*destroy)(copsFunc_t *f);
    int (*setup)(copsFunc_t *f, const usb_device_request_t *req);
    int (*set_alt)(copsFunc_t *f, uint8_t intf, uint8_t alt);
    void (*disable)(copsFunc_t *f);
    void (*resume)(copsFunc_t *f);
    void (*suspend)(copsFunc_t *f);
} copsFuncOpt_t;

struct composite_func_s {
    uint32_t name; /* four-character tag */
    copsFuncOpt_t ops;
    copsFunc_t *next;
    cops_t *cops;
    udc_t *controller;
    uint8_t port_mode; /* the work mode it was built for */
};

typedef struct {
    usbXfer_t *xfer;
    void *buffer;
    uint32_t bufsize;
} copsCtrl_t;

struct composite_device_s {
    /* Must stay the first member: cops.cpp casts a udevDrv_t pointer straight back to the
       composite. */
    udevDrv_t driver;
    usb_device_descriptor_t device_desc;
    usbEp_t *ep0;
    bool configed;
    uint8_t n_intf;
    uint8_t n_func;
    uint16_t vid;
    uint16_t pid;
    copsFunc_t *funcs;
    /* Indexed by interface number, while string_map is indexed by string id minus one because id 0
       means no string. */
    copsFunc_t *intf_func_map[COPS_INTF_MAX];
    usbString_t *string_map[COPS_STRING_MAX];
    uint8_t config_desc[COPS_CONFIG_DESC_SIZE];
    copsCtrl_t ctrl;
    /* Start of the allocation that ctrl.buffer is aligned within; this is the pointer to free. */
    void *ctrl_mem;
};

cops_t *copsCreate(void);
void copsDestroy(cops_t *c);
udevDrv_t *copsGetGadgetDriver(cops_t *c);
void copsSetVendorId(cops_t *c, uint16_t vid);
void copsSetProductId(cops_t *c, uint16_t pid);
bool copsAddFunction(cops_t *c, copsFunc_t *f);
bool copsAddFunctions(cops_t *c, copsFunc_t **funcs, unsigned count);
void copsRemoveAllFunction(cops_t *c);
int copsAssignInterface(cops_t *c, copsFunc_t *f);
int copsAssignInterface_ex(cops_t *c, copsFunc_t *f);
int zorv_usb_assign_interface(int intf, cops_t *c, copsFunc_t *f);
void copsRemoveInterface(cops_t *c, int intf);
uint8_t copsAssignStringId(cops_t *c, usbString_t *str);
void copsRemoveString(cops_t *c, usbString_t *str);
copsCtrl_t *copsGetCtrl(cops_t *c);
/* The descriptor texts of the per-model feature record. */
const char *zv_usbdesc_manufacturer(void);
const char *zv_usbdesc_product(void);
const char *zv_usbdesc_serial(void);

OSI_EXTERN_C_END

#endif
